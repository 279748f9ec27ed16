/*
 * Sets the rows of a shadow database aside before it is dropped and brings them back once its
 * tables exist again. keepShadowDatabase renames each base table that holds rows into the
 * ztreplication database under a stamped name and writes its origin into the table comment.
 * keptRowsOf and discardKeptRows find such tables by comment or by name. carryKeptRows matches
 * them by comment to the present shadow tables and hands each one to carryOne, which inserts the
 * kept rows ahead of the present ones by shifting rep_sync_id under a table lock. A kept table is
 * dropped only after its rows went in.
 */
#include "capture/keep.h"

#include "capture/capture_sql.h"

#include <QDateTime>

namespace zt::capture {

namespace {

// The catalog database that holds every kept table.
const QString kKeepDatabase = QStringLiteral("ztreplication");
// Comment prefix; carryKeptRows strips it by its length to recover the table name.
const QString kCarryMark = QStringLiteral("carry:");

// Column names in "show fields" order, unquoted; callers quote them.
QStringList columnsOf(Connection &db, const QString &ref) {
    DbResult r = db.query(QStringLiteral("show fields from ") + ref);
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

// With siteRowsOnly only rows of this site count. Any query error gives false, so that table is
// not kept.
bool holdsRows(Connection &db, const QString &ref, bool siteRowsOnly, qlonglong siteId) {
    try {
        if (siteRowsOnly)
            return !db.query(QStringLiteral("select 1 from ") + ref + QStringLiteral(" where `rep_sync_databaseid`=? limit 1"),
                             {siteId})
                        .empty();
        return !db.query(QStringLiteral("select 1 from ") + ref + QStringLiteral(" limit 1")).empty();
    } catch (const DbError &) {
        return false;  // not a shadow table of ours (no bookkeeping columns)
    }
}

// Kept rows go in before the rows the table holds now: those are moved up by the
// highest kept sequence number first, under a lock, so that the export still sends
// every change in the order it was made.
void carryOne(Connection &db, const QString &targetRef, const QString &heldRef) {
    const QStringList target = columnsOf(db, targetRef);
    const QStringList held = columnsOf(db, heldRef);
    QStringList common;
    // Columns found on both sides, compared without letter case, in the target's order; a column
    // only the target has is left to its default.
    for (const QString &c : target)
        if (held.contains(c, Qt::CaseInsensitive)) common << quoteName(c);
    // Reordering needs rep_sync_id on both sides; otherwise the kept rows are simply appended.
    const bool ordered = target.contains(QStringLiteral("rep_sync_id"), Qt::CaseInsensitive) &&
                         held.contains(QStringLiteral("rep_sync_id"), Qt::CaseInsensitive);
    const QString list = common.join(QLatin1Char(','));
    // The lock keeps other sessions from writing to the target between the shift and the insert.
    db.exec(QStringLiteral("lock tables ") + targetRef + QStringLiteral(" write, ") + heldRef + QStringLiteral(" read"));
    try {
        if (ordered) {
            // Example: kept ids go up to 40 and the target holds 1..5; those become 41..45, and
            // the kept rows go in with their own ids 1..40, so they come first. Updating in
            // descending order avoids a clash on a unique id: raising 1 to 41 first would be fine
            // here, but with a top of 3, raising 1 to 4 before 4 has moved would collide.
            const qlonglong top =
                db.query(QStringLiteral("select ifnull(max(`rep_sync_id`),0) from ") + heldRef).toLongLong(0, 0);
            db.exec(QStringLiteral("update ") + targetRef + QStringLiteral(" set `rep_sync_id`=`rep_sync_id`+") +
                    QString::number(top) + QStringLiteral(" order by `rep_sync_id` desc"));
        }
        db.exec(QStringLiteral("insert into ") + targetRef + QStringLiteral(" (") + list + QStringLiteral(") select ") +
                list + QStringLiteral(" from ") + heldRef +
                (ordered ? QStringLiteral(" order by `rep_sync_id`") : QString()));
    } catch (...) {
        db.tryExec(QStringLiteral("unlock tables"));
        throw;
    }
    db.exec(QStringLiteral("unlock tables"));
}

}  // namespace

int keepShadowDatabase(const ActionContext &ctx, const QString &shadowDb, bool siteRowsOnly) {
    Connection &db = ctx.db;
    DbResult tables;
    try {
        tables = db.query(QStringLiteral("show full tables from ") + quoteName(shadowDb) +
                          QStringLiteral(" where `table_type`='BASE TABLE'"));
    } catch (const DbError &e) {
        // A missing shadow database keeps nothing; every other error propagates.
        if (e.code() == dberr::UnknownDatabase) return 0;
        throw;
    }
    // The site id is required only when rows are filtered by it.
    const qlonglong siteId = siteRowsOnly ? ctx.values.requireSiteId() : 0;
    // The millisecond stamp and the loop index start the name, so names stay distinct within one
    // run and across runs even after the cut to 64.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    int kept = 0;
    for (int i = 0; i < tables.rowCount(); ++i) {
        const QString table = tables.text(i, 0);
        const QString ref = qualifiedName(shadowDb, table);
        if (!holdsRows(db, ref, siteRowsOnly, siteId)) continue;
        // The catalog database is created only when the first table is actually kept.
        if (kept == 0) db.exec(QStringLiteral("create database if not exists ") + quoteName(kKeepDatabase));
        // 64 characters is the server's limit for table names. The cut can drop the end of the
        // shadow table's name, so the comment below carries the full origin.
        const QString held = (QStringLiteral("kept_") + stamp + QLatin1Char('_') + QString::number(i) +
                              QLatin1Char('_') + shadowDb + QLatin1Char('$') + table)
                                 .left(64);
        const QString heldRef = qualifiedName(kKeepDatabase, held);
        // The rename moves the table, with all its rows, into the catalog in a single statement.
        db.exec(QStringLiteral("rename table ") + ref + QStringLiteral(" to ") + heldRef);
        db.exec(QStringLiteral("alter table ") + heldRef + QStringLiteral(" comment=") +
                quoteString(kCarryMark + shadowDb + QLatin1Char('/') + table));
        ctx.say(QStringLiteral("Neobrađene izmene tabele ") + shadowDb + QLatin1Char('.') + table +
                QStringLiteral(" sačuvane su u tabeli ") + kKeepDatabase + QLatin1Char('.') + held + QLatin1Char('.'));
        ++kept;
    }
    return kept;
}

KeptRows keptRowsOf(Connection &db, const QString &shadowDb) {
    // Three forms are recognised: the carry comment, a comment that starts with "<shadow db>.",
    // and a name that contains "_<shadow db>$".
    const QString carry = kCarryMark + shadowDb + QLatin1Char('/');
    const QString aside = shadowDb + QLatin1Char('.');
    const QString named = QLatin1Char('_') + shadowDb + QLatin1Char('$');
    // literals, not bound values: information_schema does not answer prepared lookups reliably
    const DbResult r = db.query(
        QStringLiteral("select table_name from information_schema.tables where table_schema=") +
        quoteString(kKeepDatabase) + QStringLiteral(" and table_name like 'kept\\_%' and (left(table_comment, ") +
        QString::number(carry.size()) + QStringLiteral(")=") + quoteString(carry) +
        QStringLiteral(" or left(table_comment, ") + QString::number(aside.size()) + QStringLiteral(")=") +
        quoteString(aside) + QStringLiteral(" or locate(") + quoteString(named) +
        QStringLiteral(", table_name)>0) order by table_name"));
    KeptRows out;
    for (int i = 0; i < r.rowCount(); ++i) {
        const QString table = r.text(i, 0);
        out.tables << table;
        // A table that cannot be counted is still listed; only its rows are left out of the total.
        try {
            out.rows += db.query(QStringLiteral("select count(*) from ") + qualifiedName(kKeepDatabase, table))
                            .toLongLong(0, 0);
        } catch (const DbError &) {
        }
    }
    return out;
}

// The rows are counted before the drops, so the return value is what was discarded.
qlonglong discardKeptRows(const ActionContext &ctx, const QString &shadowDb) {
    const KeptRows kept = keptRowsOf(ctx.db, shadowDb);
    for (const QString &table : kept.tables) {
        ctx.db.exec(QStringLiteral("drop table if exists ") + qualifiedName(kKeepDatabase, table));
        ctx.say(QStringLiteral("Obrisana tabela ") + kKeepDatabase + QLatin1Char('.') + table + QLatin1Char('.'));
    }
    return kept.rows;
}

void carryKeptRows(const ActionContext &ctx, const QString &shadowDb) {
    Connection &db = ctx.db;
    // literals, not bound values: information_schema does not answer prepared lookups reliably
    DbResult kept = db.query(QStringLiteral("select table_name, table_comment from information_schema.tables "
                                            "where table_schema=") + quoteString(kKeepDatabase) +
                             QStringLiteral(" and table_comment=concat(") + quoteString(kCarryMark + shadowDb) +
                             QStringLiteral(", '/', substring_index(table_comment, '/', -1)) order by table_name"));
    for (int i = 0; i < kept.rowCount(); ++i) {
        const QString held = kept.text(i, 0);
        const QString comment = kept.text(i, 1);
        // The table name is whatever follows the mark, the database name and the "/".
        const QString table = comment.mid(kCarryMark.size() + shadowDb.size() + 1);
        const QString heldRef = qualifiedName(kKeepDatabase, held);
        const QString targetRef = qualifiedName(shadowDb, table);
        // When the target table is missing or the copy fails, the error is logged and the kept
        // table stays for a later carry.
        try {
            carryOne(db, targetRef, heldRef);
        } catch (const DbError &e) {
            ctx.say(QStringLiteral("PAŽNJA: Neobrađene izmene tabele ") + shadowDb + QLatin1Char('.') + table +
                    QStringLiteral(" nisu prenete (") + e.message() + QStringLiteral("). Ostaju u tabeli ") +
                    kKeepDatabase + QLatin1Char('.') + held + QStringLiteral(" !"));
            continue;
        }
        // The kept table is dropped only after its rows are in; a failed drop does not stop the
        // loop.
        db.tryExec(QStringLiteral("drop table ") + heldRef);
        ctx.say(QStringLiteral("Neobrađene izmene tabele ") + shadowDb + QLatin1Char('.') + table +
                QStringLiteral(" vraćene su iz tabele ") + kKeepDatabase + QLatin1Char('.') + held + QLatin1Char('.'));
    }
}

}  // namespace zt::capture
