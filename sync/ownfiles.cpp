#include "sync/ownfiles.h"

#include "sync/apply_sql.h"

#include <QFile>
#include <QFileInfo>

namespace zt {

bool isOwnChangeFile(Connection &db, const QString &shadowDb, const QString &path, qlonglong siteId) {
    const QString table = apply::tableOfChangeFile(QFileInfo(path).fileName());
    if (table.isEmpty()) return false;
    const DbResult r = db.query(QStringLiteral("select ordinal_position from information_schema.columns"
                                               " where table_schema=? and table_name=? and column_name='rep_sync_databaseid'"),
                                {shadowDb, table});
    if (r.empty()) return false;
    const int column = int(r.toLongLong(0, 0, 0)) - 1;
    QFile f(path);
    if (column < 0 || !f.open(QIODevice::ReadOnly)) return false;
    // the first line, up to a bound: rows of the bookkeeping columns are short
    const QByteArray line = f.readLine(1 << 20);
    // a TAB inside a value is written as "\t", so a plain TAB always ends a field
    const QList<QByteArray> fields = line.endsWith('\n') ? line.chopped(1).split('\t') : QList<QByteArray>();
    return column < fields.size() && fields.at(column) == QByteArray::number(siteId);
}

}  // namespace zt
