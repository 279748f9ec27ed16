/*
 * Builds temporary staging tables that copy the central table's column types, so a window of rows
 * can be checked for equal keys and applied as set statements, with the server doing the
 * comparisons. open reads the catalog and returns nullptr whenever the table's unique indexes,
 * triggers, self-referencing foreign keys, key types or auto-increment column make this unsound;
 * otherwise it creates the three tables and the two join statements. checkKeys, update and remove
 * each empty their staging table and fill it through insertRows in bounded multi-row inserts;
 * update and remove then run their join. Any warning after a statement becomes WindowUndo.
 */
#include "hub/bulkstage.h"

#include <QRegularExpression>

#include <mysql.h>

namespace zt::hub {

namespace {
// Bounds for one staging insert: rows, placeholders and bytes (4 << 20, that is 4 MiB).
constexpr int kMaxRows = 1000;
constexpr int kMaxPlaceholders = 60000;
constexpr qint64 kMaxStatementBytes = 4 << 20;
// Prepared staging inserts kept, one per (table, row count), before the whole cache is emptied.
constexpr size_t kKeptStatements = 32;
const QString kKeys = QStringLiteral("zt_bulk_keys");
const QString kUpdates = QStringLiteral("zt_bulk_updates");
const QString kDeletes = QStringLiteral("zt_bulk_deletes");

// Key types whose stored form is equal exactly when the server's comparison of the
// column with the value is, or the store warns: whole numbers, decimals, text with
// trailing-space padding, variable-length bytes. (Not floats, fixed BINARY padded
// with zero bytes, CHAR under NO PAD, times with fractions cut.)
bool keyTypeComparesAsStored(const QString &dataType, const QString &collation) {
    static const QStringList exact = {"tinyint", "smallint", "mediumint", "int", "bigint", "decimal", "varchar",
                                      "varbinary"};
    if (exact.contains(dataType, Qt::CaseInsensitive)) return true;
    return dataType.compare(QLatin1String("char"), Qt::CaseInsensitive) == 0 &&
           !collation.contains(QLatin1String("nopad"), Qt::CaseInsensitive);
}

// Each field's length plus one, a NULL counting one: fields "ab" and NULL give 3 + 1 = 4.
qint64 bytesOf(const WindowStage::Fields &row) {
    qint64 n = 0;
    for (const ChangeField *f : row) n += *f ? (*f)->size() + 1 : 1;
    return n;
}
}  // namespace

// With no handle the warning count is taken as zero. Without duplicatesAllowed any warning undoes
// the window; with it, SHOW WARNINGS must list at least as many rows as were counted, and each
// must be a duplicate-key warning.
void requireQuietRows(Connection &db, bool duplicatesAllowed) {
    const unsigned count = db.handle() ? mysql_warning_count(db.handle()) : 0;
    if (count == 0) return;
    if (!duplicatesAllowed) throw WindowUndo{};
    const DbResult w = db.query(QStringLiteral("SHOW WARNINGS"));
    if (unsigned(w.rowCount()) < count) throw WindowUndo{};   // more than the server lists
    // Column 1 of SHOW WARNINGS is the code; 1062 is the server's duplicate-entry code.
    for (int i = 0; i < w.rowCount(); ++i)
        if (w.toLongLong(i, 1) != 1062) throw WindowUndo{};
}

WindowStage::WindowStage(Connection &db, int n, int k, const QVector<int> &common)
    : db_(db), n_(n), k_(k), common_(common) {}

std::unique_ptr<WindowStage> WindowStage::open(Connection &db, const QString &table, const TableLayout &layout,
                                               const QVector<int> &common) {
    const int n = int(layout.columns.size()), k = int(layout.primaryKey.size());
    QStringList have;
    for (int c : common) have << layout.columns[c];
    // A table of that name would be hidden by the temporary ones.
    if (k == 0 || table.startsWith(QLatin1String("zt_bulk_"), Qt::CaseInsensitive)) return nullptr;
    // Every primary-key column must be one the central table has, since the staged copies and the
    // joins name it.
    for (const QString &key : layout.primaryKey)
        if (!have.contains(key, Qt::CaseInsensitive)) return nullptr;
    const QVariantList t{table};
    try {
        // The only unique index is the primary key, over the site's key columns.
        const DbResult u = db.query(QStringLiteral("SELECT index_name, column_name FROM information_schema.statistics "
                                                   "WHERE table_schema=DATABASE() AND BINARY table_name=? AND non_unique=0"),
                                    t);
        // Exactly k rows, each of index PRIMARY over one of the layout's key columns; a second
        // unique index or a primary key over other columns changes the count or a name and gives
        // nullptr.
        if (u.rowCount() != k) return nullptr;
        for (int i = 0; i < u.rowCount(); ++i)
            if (u.text(i, 0) != QLatin1String("PRIMARY") || !layout.primaryKey.contains(u.text(i, 1), Qt::CaseInsensitive))
                return nullptr;
        const DbResult other = db.query(
            QStringLiteral("SELECT (SELECT count(*) FROM information_schema.triggers WHERE event_object_schema=DATABASE() "
                           "AND BINARY event_object_table=?) + (SELECT count(*) FROM information_schema.key_column_usage "
                           "WHERE table_schema=DATABASE() AND BINARY table_name=? AND referenced_table_schema=DATABASE() "
                           "AND BINARY referenced_table_name=?)"),
            {table, table, table});
        // Any trigger on the table, or any foreign key from it to itself, gives nullptr.
        if (other.toLongLong(0, 0) != 0) return nullptr;

        const DbResult cols = db.query(
            QStringLiteral("SELECT column_name, column_type, data_type, character_set_name, collation_name, extra "
                           "FROM information_schema.columns WHERE table_schema=DATABASE() AND BINARY table_name=?"),
            t);
        // Created before the column loop so that the loop can set wholeNumberKeys_ and
        // autoColumn_; an early return discards it before any temporary table exists.
        std::unique_ptr<WindowStage> s(new WindowStage(db, n, k, common));
        QStringList keyDefs, keyNames, oldDefs, valueDefs, join, assign;
        QMap<QString, QString> defs;   // lower-case name -> the column's type for a staged copy
        for (int i = 0; i < cols.rowCount(); ++i) {
            const QString name = cols.text(i, 0).toLower();
            // The staged type keeps the column's type, character set and collation, and allows
            // NULL so that any field can be staged: "varchar(20)" in utf8 becomes "varchar(20)
            // CHARACTER SET utf8 COLLATE <collation> NULL DEFAULT NULL".
            QString def = cols.text(i, 1);
            if (!cols.isNull(i, 3))
                def += QStringLiteral(" CHARACTER SET %1 COLLATE %2").arg(cols.text(i, 3), cols.text(i, 4));
            defs[name] = def + QStringLiteral(" NULL DEFAULT NULL");
            const bool isKey = layout.primaryKey.contains(cols.text(i, 0), Qt::CaseInsensitive);
            if (isKey && !keyTypeComparesAsStored(cols.text(i, 2), cols.text(i, 4))) return nullptr;
            // wholeNumberKeys_ stays true only when every key column's data type ends in "int"
            // (tinyint to bigint).
            if (isKey && !cols.text(i, 2).endsWith(QLatin1String("int"), Qt::CaseInsensitive)) s->wholeNumberKeys_ = false;
            if (cols.text(i, 5).contains(QLatin1String("auto_increment"), Qt::CaseInsensitive)) {
                const int at = int(layout.columns.indexOf(QRegularExpression(
                    QRegularExpression::escape(cols.text(i, 0)), QRegularExpression::CaseInsensitiveOption)));
                // The auto-increment column must be in the layout and among the common columns;
                // its layout index is recorded.
                if (at < 0 || !common.contains(at)) return nullptr;   // every insert numbered by the server
                s->autoColumn_ = at;
            }
        }
        for (int c = 0; c < k; ++c) {
            const QString def = defs.value(layout.primaryKey[c].toLower());
            if (def.isEmpty()) return nullptr;
            // With primary key (id, site): key columns k0 and k1, old-key columns o0 and o1, and
            // the join "d.id = s.o0 AND d.site = s.o1" (names quoted by quoteName).
            keyNames << QStringLiteral("k%1").arg(c);
            keyDefs << keyNames.last() + QLatin1Char(' ') + def;
            oldDefs << QStringLiteral("o%1 ").arg(c) + def;
            join << QStringLiteral("d.%1 = s.o%2").arg(quoteName(layout.primaryKey[c])).arg(c);
        }
        // Value columns v0, v1… follow common's order, the same order update() stages them in
        // after the old key.
        for (int j = 0; j < common.size(); ++j) {
            const QString def = defs.value(layout.columns[common[j]].toLower());
            if (def.isEmpty()) return nullptr;
            valueDefs << QStringLiteral("v%1 ").arg(j) + def;
            assign << QStringLiteral("d.%1 = s.v%2").arg(quoteName(layout.columns[common[j]])).arg(j);
        }
        // Dropped first, so tables left in the session by an earlier stage do not make the CREATE
        // fail.
        db.exec(QStringLiteral("DROP TEMPORARY TABLE IF EXISTS %1, %2, %3").arg(kKeys, kUpdates, kDeletes));
        // The unique key over k0… makes a plain insert of two keys the server holds equal fail as
        // a duplicate.
        db.exec(QStringLiteral("CREATE TEMPORARY TABLE %1 (%2, UNIQUE KEY (%3)) ENGINE=InnoDB")
                    .arg(kKeys, keyDefs.join(QLatin1Char(',')), keyNames.join(QLatin1Char(','))));
        db.exec(QStringLiteral("CREATE TEMPORARY TABLE %1 (%2, %3) ENGINE=InnoDB")
                    .arg(kUpdates, oldDefs.join(QLatin1Char(',')), valueDefs.join(QLatin1Char(','))));
        db.exec(QStringLiteral("CREATE TEMPORARY TABLE %1 (%2) ENGINE=InnoDB").arg(kDeletes, oldDefs.join(QLatin1Char(','))));
        // STRAIGHT_JOIN reads the staged rows first and finds each central row through its primary
        // key.
        s->updateSql_ = QStringLiteral("UPDATE %1 s STRAIGHT_JOIN %2 d ON %3 SET %4")
                            .arg(kUpdates, quoteName(table), join.join(QStringLiteral(" AND ")), assign.join(QLatin1Char(',')));
        s->deleteSql_ = QStringLiteral("DELETE d FROM %1 s STRAIGHT_JOIN %2 d ON %3")
                            .arg(kDeletes, quoteName(table), join.join(QStringLiteral(" AND ")));
        return s;
    } catch (const DbError &e) {
        if (connectionLost(e)) throw;
        // Any other failure while reading the catalog or creating the tables leaves the window in
        // the file's order.
        return nullptr;   // a catalog or a type the copy cannot take: the file's order
    }
}

WindowStage::~WindowStage() {
    // Prepared inserts on the temporary tables are released before those tables are dropped.
    inserts_.clear();
    db_.tryExec(QStringLiteral("DROP TEMPORARY TABLE IF EXISTS %1, %2, %3").arg(kKeys, kUpdates, kDeletes));
}

BoundStatement &WindowStage::insertStatement(const QString &table, int width, int count) {
    // The key leaves out width, since each staging table has a fixed width; at 32 entries a new
    // key empties the whole cache.
    if (inserts_.size() >= kKeptStatements && !inserts_.count({table, count})) inserts_.clear();
    auto &slot = inserts_[{table, count}];
    if (!slot) {
        // Width 2 and count 3 give "INSERT INTO zt_bulk_keys VALUES (?,?),(?,?),(?,?)".
        const QString tuple = QLatin1Char('(') + QStringList(width, QStringLiteral("?")).join(QLatin1Char(',')) + QLatin1Char(')');
        slot = std::make_unique<BoundStatement>(
            db_, QStringLiteral("INSERT INTO %1 VALUES ").arg(table) + QStringList(count, tuple).join(QLatin1Char(',')), true);
    }
    return *slot;
}

void WindowStage::insertRows(const QString &table, int width, const std::vector<Fields> &rows) {
    // Rows per statement: min(1000, 60000 / width), at least 1; width 150 gives 400.
    const int most = std::max(1, std::min(kMaxRows, kMaxPlaceholders / std::max(1, width)));
    QVector<const ChangeField *> values;
    for (size_t at = 0; at < rows.size();) {
        size_t end = at;
        qint64 bytes = 0;
        values.clear();
        // The first row of each statement is always taken, even above the byte bound, so the loop
        // always advances.
        while (end < rows.size() && int(end - at) < most && (end == at || bytes + bytesOf(rows[end]) <= kMaxStatementBytes)) {
            bytes += bytesOf(rows[end]);
            for (const ChangeField *f : rows[end]) values << f;
            ++end;
        }
        insertStatement(table, width, int(end - at)).exec(values);
        ++statements_;
        // These are plain inserts, so any warning (a converted or truncated value) undoes the
        // window.
        requireQuietRows(db_, false);
        at = end;
    }
}

void WindowStage::checkKeys(const std::vector<Fields> &keys) {
    // Emptied first, so keys from an earlier window do not collide with this one's.
    db_.exec(QStringLiteral("DELETE FROM ") + kKeys);
    insertRows(kKeys, k_, keys);
}

void WindowStage::update(const std::vector<const ChangeRow *> &rows) {
    std::vector<Fields> staged;
    staged.reserve(rows.size());
    for (const ChangeRow *row : rows) {
        Fields f;
        f.reserve(size_t(k_ + common_.size()));
        // The old key comes from the row's fields after its n_ layout columns, then the new values
        // of the common columns, in the order of the o and v columns.
        for (int c = 0; c < k_; ++c) f.push_back(&(*row)[n_ + c]);
        for (int c : common_) f.push_back(&(*row)[c]);
        staged.push_back(std::move(f));
    }
    db_.exec(QStringLiteral("DELETE FROM ") + kUpdates);
    insertRows(kUpdates, k_ + int(common_.size()), staged);
    // A warning from the join (a value its column cannot hold) undoes the window like one from
    // staging.
    db_.exec(updateSql_);
    ++statements_;
    requireQuietRows(db_, false);
}

void WindowStage::remove(const std::vector<const ChangeRow *> &rows) {
    std::vector<Fields> staged;
    staged.reserve(rows.size());
    for (const ChangeRow *row : rows) {
        Fields f;
        for (int c = 0; c < k_; ++c) f.push_back(&(*row)[n_ + c]);
        staged.push_back(std::move(f));
    }
    db_.exec(QStringLiteral("DELETE FROM ") + kDeletes);
    insertRows(kDeletes, k_, staged);
    // Deletes each central row whose key equals a staged old key; an old key with no central row
    // deletes nothing.
    db_.exec(deleteSql_);
    ++statements_;
    requireQuietRows(db_, false);
}

}  // namespace zt::hub
