// "sinhronizuj": takes this site's uploaded transfer archives from the FTP home, in
// name order, applies their rows to the central copy and routes them to the sites
// that receive their tables.
//
// One upload is a job. Its life, each step safe to repeat after a crash:
//   claimed   a catalog row, then the file moved from the FTP home into work/<job>/
//   checked   every entry read once (sizes, names, CRC, rows) before anything changes
//   applied   rows (in windows of multi-row statements), routed files staged in
//             work/<job>/, and a row in the central `zt-applied` table, all before
//             one COMMIT of the central transaction
//   published routed archives listed for their sites and moved into the FTP home
//   done      the upload moved into archive/ (a damaged one into quarantine/)
// A job found claimed again is published when the central copy says it was
// applied, else checked and applied from the start.
#include "hub/bulkapply.h"
#include "hub/conflictledger.h"
#include "hub/converge.h"
#include "hub/datacommands.h"
#include "hub/datastore.h"
#include "hub/metrics.h"
#include "hub/routing.h"
#include "hub/rowapply.h"
#include "hub/tenantdb.h"
#include "hub/wake.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <zip.h>

namespace zt::hub {

namespace {
// The upload's transaction was rolled back under it: a deadlock, or (on a cluster,
// aborted by another node's write between two statements) a window's savepoint found
// gone when the window is undone.
bool transactionLost(const DbError &e) {
    constexpr unsigned kSavepointGone = 1305;
    return e.code() == dberr::Deadlock || e.code() == kSavepointGone;
}

// Files staged by an attempt that did not commit: they are made again.
void clearStaged(const QString &folder) {
    for (const QString &f : QDir(folder).entryList(QDir::Files))
        if (f != QLatin1String("upload.ztz")) QFile::remove(folder + QLatin1Char('/') + f);
}

constexpr int kProgressRows = 10000;

// A job's upload is refused as it is (quarantined), never half applied.
struct Refused {
    QString why;
};

struct Entry {
    zip_uint64_t index = 0;
    QString name, table;
    int fields = -1;      // of every row (-1: no row)
    qint64 rows = 0;
};

bool moveFile(const QString &from, const QString &to) {
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

class ZipFile {
public:
    explicit ZipFile(const QString &path) {
        int err = 0;
        z_ = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    }
    ~ZipFile() {
        if (z_) zip_discard(z_);
    }
    zip_t *get() const { return z_; }

private:
    zip_t *z_ = nullptr;
};

class SyncRun {
public:
    SyncRun(Request &r, const SiteKey &site, DataStore &store, SiteLease &lease, const DataFolders &folders,
            qint64 syncSeq)
        : r_(r), site_(site), store_(store), lease_(lease), folders_(folders), limits_(r.hub.config().data),
          syncSeq_(syncSeq) {}

    void claimUploads();
    // Processes the site's claimed jobs in name order; the number of rows applied.
    qint64 processJobs();
    // "##" lines for the conflicts the site's changes lost since it was last told.
    void tellConflicts();

private:
    void process(const Job &job);
    QVector<Entry> check(zip_t *z);
    void readEntry(zip_t *z, const Entry &e, const std::function<bool(const ChangeRow &)> &onRow);
    TableLayout layoutFor(const QString &table, int fields);
    qint64 applyRetrying(const Job &job, const QByteArray &digest, zip_t *z, const QVector<Entry> &entries,
                         const QString &folder);
    qint64 apply(const Job &job, const QByteArray &digest, zip_t *z, const QVector<Entry> &entries,
                 RouteStage &route);
    void quarantine(const Job &job, const QString &from, const QString &why);
    void finishDone(const Job &job, const QString &folder, qint64 rows);
    void progress();
    void takeOrder(Connection &db);
    Connection &central();

    Request &r_;
    SiteKey site_;
    DataStore &store_;
    SiteLease &lease_;
    DataFolders folders_;
    const DataConfig &limits_;
    qint64 syncSeq_;
    std::unique_ptr<Connection> central_;
    std::map<QString, TableLayout> layouts_;
    qint64 applied_ = 0;      // rows of this request
    qint64 sinceProgress_ = 0;
    bool deferred_ = false;   // the row bound of this request was reached
    // Where an upload's time went, for the hub's log (nanoseconds).
    struct Phases {
        qint64 check = 0, apply = 0, route = 0, pack = 0, commit = 0, publish = 0;
        // parts of route and pack
        qint64 write = 0, keyHash = 0, settle = 0, keysOut = 0, zip = 0, sync = 0, keyRows = 0, keySets = 0;
    } phases_;
};

Connection &SyncRun::central() {
    if (!central_) central_ = openCentral(r_, site_);
    return *central_;
}

void SyncRun::claimUploads() {
    // Only the site's own folder: a file named as its upload anywhere else is not its.
    const QString drop = folders_.dropOf(site_.replicationid);
    const QStringList names = QDir(drop).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : names) {
        if (!isUploadName(site_, name)) continue;
        const QString path = drop + QLatin1Char('/') + name;
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const qint64 id = store_.newJob(site_, name);
        const QString dir = folders_.work + QLatin1Char('/') + QString::number(id);
        QDir().mkpath(dir);
        if (!moveFile(path, dir + QStringLiteral("/upload.ztz"))) store_.finishJob(id, QStringLiteral("gone"), 0);
    }
}

qint64 SyncRun::processJobs() {
    for (const Job &job : store_.openJobs(site_)) {
        if (!lease_.renew()) throw DbError(0, QStringLiteral("lost the site's lease"));
        if (!isUploadName(site_, job.name)) {   // an "inprijem" cut short: nothing to redo
            store_.finishJob(job.id, QStringLiteral("gone"), 0);
            continue;
        }
        if (deferred_) break;
        process(job);
    }
    if (deferred_) r_.reply(QStringLiteral("## Ostali fajlovi ce biti obradjeni u sledecem zahtevu."));
    return applied_;
}

void SyncRun::quarantine(const Job &job, const QString &from, const QString &why) {
    const QString to = folders_.quarantine + QLatin1Char('/') + QString::number(job.id) + QLatin1Char('_') + job.name;
    moveFile(from, to);
    QDir(folders_.work + QLatin1Char('/') + QString::number(job.id)).removeRecursively();
    store_.finishJob(job.id, QStringLiteral("quarantined"), 0);
    r_.reply(QStringLiteral("## Fajl %1 je ostecen ili neispravan i nije obradjen (%2).").arg(job.name, why));
    r_.hub.log(QStringLiteral("upload %1 quarantined: %2").arg(job.name, why));
}

void SyncRun::finishDone(const Job &job, const QString &folder, qint64 rows) {
    publishRouted(store_, folder, folders_, job.id);
    // Counts for list-sites and for telling the losing sites (again after a crash: set, not added).
    QVector<QPair<SiteKey, int>> lost;
    for (const auto &l : conflictLosers(central(), job.id))
        lost << qMakePair(SiteKey{site_.ztliveid, l.first.replicationid, l.first.databaseid, site_.livedatabase}, l.second);
    store_.recordConflicts(job.id, lost);
    QString to = folders_.archive + QLatin1Char('/') + job.name;
    if (QFileInfo::exists(to))   // the same archive sent again
        to = folders_.archive + QLatin1Char('/') + QString::number(job.id) + QLatin1Char('_') + job.name;
    moveFile(folder + QStringLiteral("/upload.ztz"), to);
    QDir(folder).removeRecursively();
    store_.finishJob(job.id, QStringLiteral("done"), rows);
    wakeReceivers(r_, job.id);
}

void SyncRun::process(const Job &job) {
    const QString folder = folders_.work + QLatin1Char('/') + QString::number(job.id);
    const QString upload = folder + QStringLiteral("/upload.ztz");
    if (!QFileInfo::exists(upload)) {
        // Claimed, but the move did not happen before a crash.
        QDir().mkpath(folder);
        if (!moveFile(folders_.dropOf(site_.replicationid) + QLatin1Char('/') + job.name, upload)) {
            store_.finishJob(job.id, QStringLiteral("gone"), 0);
            return;
        }
    }
    const DbResult done = central().query(QStringLiteral("SELECT row_count FROM ") + appliedTable() +
                                              QStringLiteral(" WHERE job=?"),
                                          {job.id});
    if (!done.empty()) {   // applied before a crash: only the last steps remain
        finishDone(job, folder, done.toLongLong(0, 0));
        return;
    }
    clearStaged(folder);
    // The same archive sent again (a site re-sends from its archive): applying its
    // rows once more could undo later changes (an update that moved a key), so it
    // is only taken off the FTP home.
    QByteArray digest;
    {
        QFile f(upload);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (f.open(QIODevice::ReadOnly) && hash.addData(&f)) digest = hash.result().toHex();
    }
    if (!central().query(QStringLiteral("SELECT 1 FROM ") + appliedTable() + QStringLiteral(" WHERE name=? AND digest=?"),
                         {job.name, QString::fromLatin1(digest)})
             .empty()) {
        finishDone(job, folder, 0);   // nothing staged: nothing published
        r_.reply(QStringLiteral("## Fajl %1 je vec primljen ranije.").arg(job.name));
        return;
    }
    r_.reply(QStringLiteral("## Obrada fajla %1 ...").arg(job.name));
    qint64 rows = 0;
    try {
        if (QFileInfo(upload).size() > limits_.maxArchiveBytes)
            throw Refused{QStringLiteral("arhiva veca od %1 bajtova").arg(limits_.maxArchiveBytes)};
        ZipFile zip(upload);
        if (!zip.get()) throw Refused{QStringLiteral("nije zip arhiva")};
        QElapsedTimer checking;
        checking.start();
        phases_ = {};
        const QVector<Entry> entries = check(zip.get());
        phases_.check = checking.nsecsElapsed();
        qint64 total = 0;
        for (const Entry &e : entries) total += e.rows;
        if (total > limits_.maxRowsPerRequest)
            throw Refused{QStringLiteral("vise od %1 slogova").arg(limits_.maxRowsPerRequest)};
        if (applied_ > 0 && applied_ + total > limits_.maxRowsPerRequest) {
            deferred_ = true;   // left claimed: the next request takes it first
            return;
        }
        for (const Entry &e : entries)
            if (e.fields >= 0) layoutFor(e.table, e.fields);
        rows = applyRetrying(job, digest, zip.get(), entries, folder);
    } catch (const Refused &refused) {
        quarantine(job, upload, refused.why);
        return;
    }
    QElapsedTimer publishing;
    publishing.start();
    finishDone(job, folder, rows);
    phases_.publish = publishing.nsecsElapsed();
    const auto s = [](qint64 ns) { return QString::number(double(ns) / 1e9, 'f', 3); };
    r_.hub.log(QStringLiteral("upload %1: %2 rows; read and check %3 s, central copy %4 s, reading and routing %5 s, "
                              "keys and packing %6 s, commit %7 s, publish %8 s")
                   .arg(job.name)
                   .arg(rows)
                   .arg(s(phases_.check), s(phases_.apply), s(phases_.route), s(phases_.pack), s(phases_.commit),
                        s(phases_.publish)));
    // The routing's own parts: what "reading and routing" and "keys and packing" hold.
    r_.hub.log(QStringLiteral("upload %1: routed files written %2 s, routed keys %3 s, rows read and the rest %4 s; "
                              "conflicts settled %5 s, keys' last writes %6 s, archives deflated %7 s, synced %8 s; "
                              "inserts of keys one by one %9 s, of packed sets %10 s")
                   .arg(job.name)
                   .arg(s(phases_.write), s(phases_.keyHash), s(phases_.route - phases_.write - phases_.keyHash),
                        s(phases_.settle), s(phases_.keysOut), s(phases_.zip), s(phases_.sync), s(phases_.keyRows),
                        s(phases_.keySets)));
    r_.reply(QStringLiteral("## Fajl %1 obradjen: %2 slogova.").arg(job.name).arg(rows));
}

// The upload's transaction, run again when it lost at a deadlock: on a cluster, when
// another node's write to one of its rows (the tenant's order, a routed key) was
// certified first. The whole transaction was rolled back, so it runs from the start.
qint64 SyncRun::applyRetrying(const Job &job, const QByteArray &digest, zip_t *z, const QVector<Entry> &entries,
                              const QString &folder) {
    for (int attempt = 0;; ++attempt) {
        try {
            RouteStage route(store_, site_, job.id, folder, limits_.routedZipLevel);
            return apply(job, digest, z, entries, route);
        } catch (const DbError &e) {
            if (!transactionLost(e) || attempt >= kDeadlockRetries) throw;
            r_.hub.log(QStringLiteral("upload %1: run again after a deadlock (%2)").arg(job.name, e.message()));
        }
        hubMetrics().noteDeadlockRetry(HubMetrics::Store::Central);
        clearStaged(folder);
        QThread::msleep(50 * (attempt + 1));
    }
}

// Reads every entry once: names, declared and real sizes, CRC, and the rows.
QVector<Entry> SyncRun::check(zip_t *z) {
    const zip_int64_t n = zip_get_num_entries(z, 0);
    if (n < 0 || n > limits_.maxEntries) throw Refused{QStringLiteral("previse fajlova u arhivi")};
    QVector<Entry> entries;
    qint64 unpacked = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            throw Refused{QStringLiteral("neispravan sadrzaj arhive")};
        Entry e;
        e.index = zip_uint64_t(i);
        e.name = QString::fromLatin1(st.name);
        e.table = changeFileTable(site_, e.name);
        if (e.table.isEmpty()) throw Refused{QStringLiteral("neocekivan fajl u arhivi")};
        if (qint64(st.size) > limits_.maxEntryBytes) throw Refused{QStringLiteral("prevelik fajl u arhivi")};
        unpacked += qint64(st.size);
        if (unpacked > limits_.maxUnpackedBytes) throw Refused{QStringLiteral("prevelika arhiva")};
        entries << e;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    const QByteArray origin = QByteArray::number(site_.databaseid);
    for (Entry &e : entries) {
        readEntry(z, e, [&](const ChangeRow &row) {
            if (e.fields < 0) e.fields = row.size();
            if (row.size() != e.fields || row.size() < 4) return false;
            const ChangeField &action = row[row.size() - 2];
            if (!action || (*action != "I" && *action != "U" && *action != "D")) return false;
            // A site sends only what it captured itself.
            if (row.last() != origin) return false;
            ++e.rows;
            return true;
        });
    }
    return entries;
}

void SyncRun::readEntry(zip_t *z, const Entry &e, const std::function<bool(const ChangeRow &)> &onRow) {
    zip_stat_t st;
    zip_stat_index(z, e.index, 0, &st);
    zip_file_t *f = zip_fopen_index(z, e.index, 0);
    if (!f) throw Refused{QStringLiteral("fajl %1 se ne moze citati").arg(e.name)};
    ChangeRowReader reader(limits_.maxRowBytes, onRow);
    QByteArray buf(1 << 16, Qt::Uninitialized);
    qint64 total = 0;
    bool good = true;
    for (;;) {
        const zip_int64_t got = zip_fread(f, buf.data(), zip_uint64_t(buf.size()));
        if (got < 0) {
            good = false;
            break;
        }
        if (got == 0) break;
        total += got;
        if (total > qint64(st.size) || !reader.feed(buf.constData(), qsizetype(got))) {
            good = false;
            break;
        }
    }
    zip_fclose(f);
    if (!good || !reader.finish())
        throw Refused{QStringLiteral("fajl %1 je ostecen%2")
                          .arg(e.name, reader.error().isEmpty() ? QString() : QStringLiteral(": ") + reader.error())};
}

// The site's layout of `table`, matching rows of `fields` fields; asks the site
// ("dajmistruct") when the hub knows none or an older one, and makes the central
// table hold every column of it.
TableLayout SyncRun::layoutFor(const QString &table, int fields) {
    const auto known = layouts_.find(table);
    if (known != layouts_.end() && known->second.shadowFields() == fields) return known->second;
    QString sql = store_.structure(site_, table);
    TableLayout layout = tableLayout(sql);
    const bool ask = !layout.ok() || layout.shadowFields() != fields;
    if (ask) {
        r_.reply(QStringLiteral("dajmistruct"));
        r_.reply(table);
        QByteArray line;
        if (r_.ch.readLine(line) != ReadStatus::Ok) throw DbError(0, QStringLiteral("no structure answer"));
        const auto n = parseByteCount(line, r_.hub.config().channel.maxPayloadBytes);
        QByteArray bytes;
        if (!n || r_.ch.readBytes(*n, bytes) != ReadStatus::Ok)
            throw DbError(0, QStringLiteral("bad structure answer"));
        const auto text = decodeUtf16Le(bytes);
        const StructureParse parsed = text ? parseStructures(*text) : StructureParse{{}, QStringLiteral("odd length")};
        sql.clear();
        for (const StructureRow &s : parsed.tables)
            if (s.tablename == table) sql = s.sqlcommand;
        if (sql.isEmpty()) throw Refused{QStringLiteral("lokacija nije poslala strukturu tabele %1").arg(table)};
        layout = tableLayout(sql);
        if (!layout.ok() || layout.shadowFields() != fields)
            throw Refused{QStringLiteral("slogovi tabele %1 ne odgovaraju njenoj strukturi").arg(table)};
    }
    // Through the structure path, even when known: the central table may lack it or
    // some of its columns (another site sent it first, an older structure).
    const StructureOutcome made = applySiteStructure(r_, site_, table, sql);
    if (made.refused) throw Refused{QStringLiteral("struktura tabele %1 odbijena: %2").arg(table, made.why)};
    if (!made.ok) throw DbError(0, QStringLiteral("central table %1: %2").arg(table, made.why));
    if (ask) store_.storeStructure(site_, table, sql);
    layouts_[table] = layout;
    return layout;
}

void SyncRun::progress() {
    if (++sinceProgress_ % kProgressRows != 0) return;
    r_.reply(QStringLiteral("Obrađeno %1 slogova ... ").arg(sinceProgress_));
    QByteArray line;
    if (r_.ch.readLine(line) != ReadStatus::Ok) throw DbError(0, QStringLiteral("the site stopped answering"));
    r_.ch.restartDeadline();
    if (!lease_.renew()) throw DbError(0, QStringLiteral("lost the site's lease"));
}

// The tenant's order: another site's upload of the same tenant may hold it for a while.
void SyncRun::takeOrder(Connection &db) {
    for (int tries = 1;; ++tries) {
        try {
            takeTenantOrder(db);
            return;
        } catch (const DbError &e) {
            if (e.code() != dberr::LockWaitTimeout || tries >= 15) throw;
        }
        // Each wait ends after the connection's lock wait; the line keeps the site reading.
        r_.reply(QStringLiteral("## Server obradjuje podatke druge baze, sacekajte ..."));
        r_.ch.restartDeadline();
        if (!lease_.renew()) throw DbError(0, QStringLiteral("lost the site's lease"));
    }
}

// One central transaction: the rows of every entry, the routed files staged
// beside, the keys they carry, fix-ups and ledger of conflicts, and the job's row
// in `zt-applied`.
qint64 SyncRun::apply(const Job &job, const QByteArray &digest, zip_t *z, const QVector<Entry> &entries,
                      RouteStage &route) {
    Connection &db = central();
    const ConflictConfig &rules = r_.hub.config().conflicts;
    Convergence converge(db, store_, site_, job.id, syncSeq_, rules);
    const QVector<FetchedArchive> fetched = store_.fetchedArchives(site_.ztliveid, site_.livedatabase);
    const QVector<SiteSeq> seqs = store_.siteSeqs(site_.ztliveid, site_.livedatabase);
    db.exec(QStringLiteral("START TRANSACTION"));
    qint64 rows = 0, failed = 0;
    QStringList noted;
    try {
        takeOrder(db);
        noted = settleDeliveries(db, fetched, seqs, rules.window);
        if (converge.exposed()) {
            for (const Entry &e : entries)
                if (e.fields >= 0 && converge.watches(e.table)) {
                    const TableLayout &layout = layouts_.at(e.table);
                    readEntry(z, e, [&](const ChangeRow &row) {
                        converge.noteUploadRow(e.table, layout, row);
                        return true;
                    });
                }
            converge.findConflicts();
        }
        QElapsedTimer clock;
        clock.start();
        RoutedKeyWriter keys(db, job.id, site_.databaseid);
        quint32 rowNo = 0;
        for (const Entry &e : entries) {
            if (e.fields < 0) continue;
            const TableLayout &layout = layouts_.at(e.table);
            const KeyShape shape(layout);
            const bool counter = rules.rule(e.table).kind == TableRule::Counter;
            // A counter's value before each row is read from the central copy: its
            // rows go one by one, as do those of a table a savepoint cannot undo.
            BulkApplier applier(db, e.table, layout, centralColumns(db, e.table), !counter && undoableTable(db, e.table),
                                [&](const ChangeRow &, const QString &error) {
                                    if (++failed <= 20)
                                        r_.reply(QStringLiteral("## Slog tabele %1 nije primenjen: %2").arg(e.table, error));
                                });
            route.beginTable(e.table, layout);
            readEntry(z, e, [&](const ChangeRow &row) {
                ++rows;
                if (converge.beforeRow(e.table, row)) {
                    const auto base = counter && route.routing() ? converge.counterBefore(e.table, layout, row) : std::nullopt;
                    const qint64 at = clock.nsecsElapsed();
                    applier.add(row);
                    phases_.apply += clock.nsecsElapsed() - at;
                    const qint64 routed = clock.nsecsElapsed();
                    route.addRow(row);
                    const qint64 written = clock.nsecsElapsed();
                    phases_.write += written - routed;
                    if (route.routing() && shape.ok()) {
                        recordRoutedRow(keys, e.table, shape, row, site_, job.id, rowNo, base);
                        phases_.keyHash += clock.nsecsElapsed() - written;
                    }
                }
                progress();
                return true;
            });
            const qint64 at = clock.nsecsElapsed();
            applier.finish();
            phases_.apply += clock.nsecsElapsed() - at;
        }
        const qint64 packing = clock.nsecsElapsed();
        converge.settle(route, keys);
        const qint64 settled = clock.nsecsElapsed();
        phases_.settle = settled - packing;
        keys.finish();
        phases_.keysOut = clock.nsecsElapsed() - settled;
        QString error;
        if (!route.finish(error)) throw DbError(0, error);
        phases_.keyRows = keys.rowsNsecs();
        phases_.keySets = keys.setsNsecs();
        phases_.zip = route.packNsecs();
        phases_.sync = route.syncNsecs();
        for (const auto &a : route.archives())
            addDelivery(db, SiteRef{a.first.databaseid, a.first.replicationid}, job.id, a.second);
        db.exec(QStringLiteral("INSERT INTO ") + appliedTable() + QStringLiteral(" (job, name, digest, row_count) VALUES (?, ?, ?, ?)"),
                {job.id, job.name, QString::fromLatin1(digest), rows});
        const qint64 committing = clock.nsecsElapsed();
        db.exec(QStringLiteral("COMMIT"));
        phases_.commit = clock.nsecsElapsed() - committing;
        phases_.route = packing - phases_.apply;   // reading the rows, writing the routed files
        phases_.pack = committing - packing;       // their keys, archives and deliveries
    } catch (...) {
        db.tryExec(QStringLiteral("ROLLBACK"));
        throw;
    }
    store_.forgetFetched(noted);
    if (converge.conflicts() > 0 || converge.fixedRows() > 0)
        r_.hub.log(QStringLiteral("upload %1: %2 conflicts, %3 rows sent back to its site")
                       .arg(job.name)
                       .arg(converge.conflicts())
                       .arg(converge.fixedRows()));
    applied_ += rows;
    return rows;
}

void SyncRun::tellConflicts() {
    constexpr int kMaxLines = 50;
    int total = 0, shown = 0;
    try {
        for (const auto &j : store_.untoldConflicts(site_)) {
            total += j.second;
            for (const QString &line : conflictLines(central(), SiteRef{site_.databaseid, site_.replicationid},
                                                     j.first, kMaxLines - shown)) {
                r_.reply(line);
                ++shown;
            }
            store_.markTold(site_, j.first);
        }
    } catch (const DbError &e) {
        // The data is in; the site is told at its next request.
        r_.hub.log(QStringLiteral("conflicts not told to the site: ") + e.message());
    }
    if (total > shown)
        r_.reply(QStringLiteral("## Jos %1 sukoba izmena ove baze je zapisano na serveru.").arg(total - shown));
}

// The identification block: DOVozo ID + "|", database id, DOVozo database,
// replication ID, DOVozo password, replication password.
QString parseIdentification(Request &r, SiteKey &site) {
    QString live = r.args[0];
    if (live.endsWith(QLatin1Char('|'))) live.chop(1);
    r.logIds = QStringLiteral("ztliveid=%1 databaseid=%2 livedatabase=%3 replicationid=%4")
                   .arg(live, r.args[1], r.args[2], r.args[3]);
    const auto id = parseDatabaseId(r.args[1]);
    if (!id || !isPlainIdentifier(r.args[2]) || live.isEmpty() || r.args[3].isEmpty())
        return QStringLiteral("malformed request");
    site = SiteKey{live, r.args[3], *id, r.args[2]};
    if (!checkSitePasswords(r, site, r.args[4], r.args[5])) return QStringLiteral("wrong ID or password");
    return tokenMatches(r, site.ztliveid, site.replicationid, site.databaseid);
}

void refuse(Request &r, const QString &line, const QString &outcome) {
    r.reply(line);
    r.reply(QStringLiteral("####"));
    r.outcome = outcome;
}

}  // namespace

void synchronize(Request &r) {
    r.reply(QStringLiteral("## Server: prijem podataka ..."));
    SiteKey site;
    const QString problem = parseIdentification(r, site);
    if (!problem.isEmpty()) return refuse(r, QStringLiteral("## Greska: zahtev nije prihvacen !"), QStringLiteral("refused: ") + problem);
    const DataFolders folders = dataFolders(r.hub.config());
    if (!folders.ok()) return refuse(r, QStringLiteral("## Greska: FTP nije podesen na serveru !"), QStringLiteral("no ftp_home"));
    DataStore store(r.catalog().db());
    if (!store.siteKnown(site))
        return refuse(r, QStringLiteral("## Baza %1 nije registrovana na serveru.").arg(site.livedatabase), QStringLiteral("no such site"));
    if (store.namesShared(site))
        return refuse(r, QStringLiteral("## Greska: nazivi fajlova ove baze se poklapaju sa drugom bazom !"),
                      QStringLiteral("file names shared with another site"));
    SiteLease lease(r.catalog().db(), site, r.hub.config().data.siteLockSec);
    if (!lease.acquire(std::min(30000, r.hub.config().channel.idleTimeoutMs / 2)))
        return refuse(r, QStringLiteral("## Podaci ove baze se upravo obradjuju. Pokusajte ponovo."), QStringLiteral("site busy"));
    const qint64 seq = store.noteSync(site);
    SyncRun run(r, site, store, lease, folders, seq);
    run.claimUploads();
    const qint64 rows = run.processJobs();
    run.tellConflicts();
    lease.release();
    r.reply(QStringLiteral("## Obrada zavrsena: %1 slogova.").arg(rows));
    r.reply(QStringLiteral("####"));
    r.outcome = QStringLiteral("OK %1 rows").arg(rows);
}

void listMyFiles(Request &r) {
    SiteKey site;
    const QString problem = parseIdentification(r, site);
    if (!problem.isEmpty()) return refuse(r, QStringLiteral("## Greska: zahtev nije prihvacen !"), QStringLiteral("refused: ") + problem);
    const DataFolders folders = dataFolders(r.hub.config());
    DataStore store(r.catalog().db());
    int n = 0;
    for (const QString &name : store.outbox(site)) {
        if (!folders.ok() || !QFileInfo::exists(folders.dropOf(site.replicationid) + QLatin1Char('/') + name)) {
            // Listed before it is moved in: while its job publishes, the file comes.
            if (!store.publishing(name)) store.markFetched(name);   // else fetched and deleted some other way
            continue;
        }
        r.reply(name);
        ++n;
    }
    r.reply(QStringLiteral("####"));
    r.outcome = QStringLiteral("OK %1 files").arg(n);
}

void deleteFile(Request &r) {
    const QString name = r.args[0];
    r.logIds = QStringLiteral("file=") + name.left(80);
    const DataFolders folders = dataFolders(r.hub.config());
    DataStore store(r.catalog().db());
    const auto owner = isSafeFileName(name) && folders.ok() ? store.outboxOwner(name) : std::nullopt;
    const QString unbound = owner ? siteMayAct(r, owner->ztliveid, owner->replicationid, owner->databaseid)
                                  : QStringLiteral("no such file");
    if (!unbound.isEmpty()) {
        r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR ") + unbound;
        return;
    }
    const QString path = folders.dropOf(owner->replicationid) + QLatin1Char('/') + name;
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR cannot delete");
        return;
    }
    store.markFetched(name);
    r.reply(QStringLiteral("OK"));
    r.outcome = QStringLiteral("OK");
}

}  // namespace zt::hub
