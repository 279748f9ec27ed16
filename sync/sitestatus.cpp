/*
 * Builds the per-database report printed as site status, and stores the time and outcome of the
 * last cycle in an INI file. `readSiteStatus` reads the client list from the catalog. For each
 * database it counts kept rows, counts shadow-table rows split by which site wrote them, counts
 * matching archives in the work and quarantine folders, and reads the last cycle and health.
 * `formatSiteStatus` turns those rows into one tab-separated table whose columns follow the header
 * order.
 */
#include "sync/sitestatus.h"

#include "capture/capture_sql.h"
#include "capture/keep.h"
#include "sync/quarantine.h"

#include <QDir>
#include <QSettings>

namespace zt::sync {

namespace {
// INI groups are keyed by database name; QSettings escapes what a key cannot hold.
QString key(const QString &database, const char *field) {
    // The "/" makes QSettings put each database in its own INI group, with `field` as the key
    // inside it.
    return database + QLatin1Char('/') + QLatin1String(field);
}
}  // namespace

// Every database in the list gets the same time and outcome, and `sync` writes them out before the
// settings object goes away.
void recordLastCycle(const QString &path, const QStringList &databases, const QDateTime &when, bool ok) {
    QSettings s(path, QSettings::IniFormat);
    for (const QString &d : databases) {
        s.setValue(key(d, "time"), when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        s.setValue(key(d, "outcome"), ok ? QStringLiteral("ok") : QStringLiteral("failed"));
    }
    s.sync();
}

LastCycle readLastCycle(const QString &path, const QString &database) {
    QSettings s(path, QSettings::IniFormat);
    // A database with no recorded cycle gets two empty strings.
    return {s.value(key(database, "time")).toString(), s.value(key(database, "outcome")).toString()};
}

std::optional<QList<DatabaseStatus>> readSiteStatus(Connection &db, qlonglong databaseId,
                                                    const QString &workFolder, const QString &lastCyclePath,
                                                    const QString &quarantineFolder) {
    DbResult clients;
    try {
        // `status=1` yields 1 or 0, which is read below as the running flag. A catalog that cannot
        // be queried makes the whole report nullopt, unlike the per-database failures further
        // down, which only leave counts at zero.
        clients = db.query(QStringLiteral(
            "select mydatabase, livedatabase, status=1 from ztreplication.tbl_clients order by mydatabase"));
    } catch (const DbError &) {
        return std::nullopt;
    }
    const QStringList files = QDir(workFolder).entryList(QDir::Files);
    const QStringList held =
        quarantineFolder.isEmpty() ? QStringList() : QDir(quarantineFolder).entryList(QDir::Files);
    QList<DatabaseStatus> out;
    for (int i = 0; i < clients.rowCount(); ++i) {
        DatabaseStatus st;
        st.database = clients.text(i, 0);
        const QString live = clients.text(i, 1);
        const QString shadow = capture::shadowDatabaseName(databaseId, st.database);
        st.running = clients.toLongLong(i, 2) == 1;
        try {
            st.kept = capture::keptRowsOf(db, shadow).rows;
        } catch (const DbError &) {
        }
        // a stopped database is shown while it has rows that a later Start would send
        if (!st.running && st.kept == 0) continue;
        // Shadow tables only: the key sequences of the site key ranges live there too.
        DbResult tables;
        try {
            tables = db.query(QStringLiteral("select table_name from information_schema.tables "
                                             "where table_schema=? and table_type='BASE TABLE'"),
                              {shadow});
        } catch (const DbError &) {
        }
        for (int t = 0; t < tables.rowCount(); ++t) {
            try {
                // The first sum counts this site's own rows, that is rows still waiting to be
                // exported. The second counts rows written by every other site, that is rows
                // received but not yet applied.
                const DbResult n = db.query(
                    QStringLiteral("select sum(rep_sync_databaseid=?), sum(rep_sync_databaseid<>?) from ") +
                        capture::qualifiedName(shadow, tables.text(t, 0)),
                    {databaseId, databaseId});
                st.waiting += n.toLongLong(0, 0);
                st.received += n.toLongLong(0, 1);
            } catch (const DbError &) {
            }
        }
        // Archive names carry the DOVozo database between underscores.
        const QString mark = QLatin1Char('_') + QString(live).replace(QLatin1Char('/'), QLatin1Char('_'))
                                 .replace(QLatin1Char('\\'), QLatin1Char('_')) + QLatin1Char('_');
        // A database whose live name is empty counts no archives. Otherwise a file matches when it
        // contains the mark and ends in ".ztz", or in "zip" in any case. For example, with live
        // "a/b" the mark is "_a_b_".
        for (const QString &f : files)
            if (!live.isEmpty() && f.contains(mark) &&
                (f.endsWith(QLatin1String(".ztz"), Qt::CaseInsensitive) ||
                 f.endsWith(QLatin1String("zip"), Qt::CaseInsensitive)))
                ++st.archives;
        if (!quarantineFolder.isEmpty()) st.quarantined = quarantinedArchives(quarantineFolder, st.database);
        // Quarantined change files are counted on top of the archives `quarantinedArchives`
        // reports. Only ".txt" files that start with "rep___" and carry the same mark are counted.
        for (const QString &f : held)
            if (!live.isEmpty() && f.startsWith(QLatin1String("rep___")) && f.contains(mark) &&
                f.endsWith(QLatin1String(".txt")))
                ++st.quarantined;
        st.last = readLastCycle(lastCyclePath, st.database);
        st.health = loadHealth(lastCyclePath, st.database);
        out << st;
    }
    return out;
}

QString formatSiteStatus(const QList<DatabaseStatus> &rows) {
    auto orDash = [](const QString &v) { return v.isEmpty() ? QStringLiteral("-") : v; };
    // An invalid date-time, meaning none was recorded, prints as "-", as does any other empty
    // value.
    auto time = [&](const QDateTime &t) { return orDash(t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString()); };
    auto oneLine = [&](QString v) {
        for (QChar &c : v)
            if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
        return orDash(v);
    };
    QString s = QStringLiteral("database\twaiting\treceived\tkept\tarchives\tlast_cycle\toutcome\tstate"
                               "\tquarantined\tlast_ok\tfailures\tlast_error_time\tlast_error\n");
    for (const DatabaseStatus &r : rows)
        s += r.database + QLatin1Char('\t') + QString::number(r.waiting) + QLatin1Char('\t') +
             QString::number(r.received) + QLatin1Char('\t') + QString::number(r.kept) + QLatin1Char('\t') +
             QString::number(r.archives) + QLatin1Char('\t') +
             (r.last.time.isEmpty() ? QStringLiteral("-") : r.last.time) + QLatin1Char('\t') +
             (r.last.outcome.isEmpty() ? QStringLiteral("-") : r.last.outcome) + QLatin1Char('\t') +
             (r.running ? QStringLiteral("running") : QStringLiteral("stopped")) + QLatin1Char('\t') +
             QString::number(r.quarantined) + QLatin1Char('\t') +
             time(r.health.lastSuccess) + QLatin1Char('\t') + QString::number(r.health.failuresInRow) +
             QLatin1Char('\t') + time(r.health.lastErrorTime) + QLatin1Char('\t') + oneLine(r.health.lastError) +
             QLatin1Char('\n');
    return s;
}

}  // namespace zt::sync
