/*
 * Parses strict whole numbers and stores the replication account in the catalog's tbl_basic.
 * storeReplicationAccount protects the password first. With at most one row it updates the table
 * in place. With several rows it scores each row, keeps the winner's replication id and deletes
 * the rest, all inside one transaction that is rolled back on any exception.
 */
#include "link/account.h"

#include "core/secret.h"

#include <QRegularExpression>
#include <limits>

namespace zt::link {

std::optional<qint32> parseWholeNumber(const QString &text) {
    // The pattern runs before the conversion, so blanks, decimals and hex never reach toLongLong.
    // "+7" and "-0" pass.
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    if (!re.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok, 10);
    // The value is first read as 64 bits so that an out-of-range number is refused rather than
    // wrapped: "2147483648" parses but exceeds the 32-bit maximum and gives nullopt.
    if (!ok || v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(v);
}

void storeReplicationAccount(Connection &c, const QString &replicationId, const QString &password,
                             std::optional<qint32> siteDatabaseId) {
    const QString protectedPass = protectSecret(password);
    const DbResult rows = c.query(QStringLiteral("select replicationid, databaseid from ztreplication.tbl_basic"));
    // One row is rewritten in place; with no rows the update changes nothing.
    if (rows.rowCount() <= 1) {
        c.exec(QStringLiteral("update ztreplication.tbl_basic set replicationid=?, replicationpass=?"),
               {replicationId, protectedPass});
        return;
    }
    // Several rows: choose the one to keep. The site's database id matters most
    // (it names the shadow databases and the key range), then the row of this ID.
    int keep = 0, best = -1;
    for (int i = 0; i < rows.rowCount(); ++i) {
        const bool hasId = !rows.isNull(i, 1) && rows.value(i, 1).toLongLong() > 0;
        const bool shownId = hasId && siteDatabaseId && rows.value(i, 1).toLongLong() == *siteDatabaseId;
        const bool sameUser = rows.text(i, 0) == replicationId;
        // The weights make a match on the shown id outrank everything else: that row scores 6, or
        // 7 under the same user, against at most 3 for any other. Because the comparison is
        // strict, a tie keeps the earlier row.
        const int score = (shownId ? 4 : 0) + (hasId ? 2 : 0) + (sameUser ? 1 : 0);
        if (score > best) {
            best = score;
            keep = i;
        }
    }
    const QString kept = rows.text(keep, 0);
    c.exec(QStringLiteral("start transaction"));
    try {
        // Rows sharing the kept row's replication id also survive the delete. The update below
        // then sets the id and protected password on every remaining row.
        c.exec(QStringLiteral("delete from ztreplication.tbl_basic where replicationid<>?"), {kept});
        c.exec(QStringLiteral("update ztreplication.tbl_basic set replicationid=?, replicationpass=?"),
               {replicationId, protectedPass});
        c.exec(QStringLiteral("commit"));
    } catch (...) {
        // The rollback failing must not hide the original exception, which is rethrown unchanged.
        c.tryExec(QStringLiteral("rollback"));
        throw;
    }
}

}  // namespace zt::link
