#include "sync/apply_rules.h"

#include <QHash>
#include <QSet>

namespace zt::apply {

namespace {

struct Column {
    QString type, collation, dataType, extra;
};

// Columns by lower-case name: the server compares column names without case.
QHash<QString, Column> columnsOf(Connection &db, const QString &schema, const QString &table) {
    const DbResult r = db.query(QStringLiteral("select column_name, column_type, collation_name, data_type, extra "
                                               "from information_schema.columns where table_schema=? and table_name=?"),
                                {schema, table});
    QHash<QString, Column> out;
    for (int i = 0; i < r.rowCount(); ++i)
        out.insert(r.text(i, 0).toLower(), {r.text(i, 1).toLower(), r.text(i, 2), r.text(i, 3).toLower(),
                                            r.text(i, 4).toLower()});
    return out;
}

bool isWholeNumber(const QString &dataType) {
    static const QSet<QString> types{"tinyint", "smallint", "mediumint", "int", "bigint"};
    return types.contains(dataType);
}

}  // namespace

TableTraits tableTraits(Connection &db, const QString &s, const QString &r, const QString &t,
                        const QStringList &common, const QStringList &oldKeys) {
    TableTraits out;
    const DbResult engine = db.query(
        QStringLiteral("select engine from information_schema.tables where table_schema=? and table_name=?"), {r, t});
    out.transactional = !engine.empty() && engine.text(0, 0).compare(QLatin1String("InnoDB"), Qt::CaseInsensitive) == 0;
    // Triggers of the business software (ours are silent under @pecav) act per row
    // in an order and with side effects of their own (a counter a failed statement
    // used up stays used): their tables are replayed row by row.
    const bool ownTriggers =
        db.query(QStringLiteral("select count(*) from information_schema.triggers where event_object_schema=? and "
                                "event_object_table=? and trigger_name not like 'sync\\\\_%'"),
                 {r, t})
            .toLongLong(0, 0) > 0;
    const DbResult uniques = db.query(
        QStringLiteral("select index_name, column_name from information_schema.statistics where table_schema=? and "
                       "table_name=? and non_unique=0 order by index_name, seq_in_index"),
        {r, t});
    QHash<QString, QSet<QString>> uniqueSets;
    for (int i = 0; i < uniques.rowCount(); ++i) uniqueSets[uniques.text(i, 0)].insert(uniques.text(i, 1).toLower());
    const bool hasPrimary = uniqueSets.contains(QStringLiteral("PRIMARY"));

    const QHash<QString, Column> business = columnsOf(db, r, t), shadow = columnsOf(db, s, t);
    QSet<QString> commonSet;
    for (const QString &c : common) commonSet.insert(c.toLower());
    for (auto it = business.begin(); it != business.end(); ++it)
        if (it->extra.contains(QLatin1String("auto_increment")) && commonSet.contains(it.key()))
            for (const QString &c : common)
                if (c.toLower() == it.key()) out.autoColumn = c;

    // The key columns compare and move exactly as the business table has them:
    // same types and collations in both tables, every key column replayed.
    QSet<QString> keySet;
    bool keysExact = !oldKeys.isEmpty(), keysWhole = true;
    for (const QString &old : oldKeys) {
        const QString k = old.mid(8).toLower();
        keySet.insert(k);
        const auto b = business.find(k), n = shadow.find(k), o = shadow.find(old.toLower());
        if (b == business.end() || n == shadow.end() || o == shadow.end() || !commonSet.contains(k)) {
            keysExact = false;
            continue;
        }
        if (b->type != n->type || b->collation != n->collation || b->collation != o->collation) keysExact = false;
        if (!isWholeNumber(b->dataType) || !isWholeNumber(o->dataType)) keysWhole = false;
    }
    // Unique values other than the key could clash between rows of one statement
    // in an order that replaying row by row would not meet.
    bool keyOnlyUnique = true;
    for (const QSet<QString> &u : uniqueSets)
        if (u != keySet) keyOnlyUnique = false;

    PlanRules &p = out.rules;
    // A non-transactional table keeps part of a failed statement; replaying its
    // rows again one by one is harmless only where an insert finds its own row
    // by the primary key and a delete finds nothing.
    p.setInsert = !ownTriggers && (out.transactional || hasPrimary);
    p.setDelete = !ownTriggers && !oldKeys.isEmpty();
    p.setUpdate = out.transactional && !ownTriggers && keysExact && keyOnlyUnique;
    p.clientKeys = p.setUpdate && keysWhole;
    // Reordered windows are undone when a statement fails; a key the server
    // generated meanwhile would stay used up.
    p.reorder = p.clientKeys && p.setInsert && p.setDelete && out.autoColumn.isEmpty();
    return out;
}

}  // namespace zt::apply
