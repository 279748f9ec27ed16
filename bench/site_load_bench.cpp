// Plays many sites against the hub (one process or several on one catalog) through
// the protocol the client speaks: TLS command channel in the token form, each site's
// own FTP login, change files packed as the client packs them. Per site and cycle:
// both account checks, an upload of `--rows` new rows, "sinhronizuj" (answering
// "dajmistruct"), the file list, each archive fetched and "delfile". No database per
// site: each site keeps a ledger of the rows it sent and of every row it received,
// and the run ends with the check that every row reached every other site of its
// tenant exactly once (and no other site).
//
//   site_load_bench --hubs "P1,P2,P3" --ftp-port P --ca FILE --hub-config INI
//                   [--sites 50] [--tenants 5] [--cycles 10] [--rows 200]
//                   [--pause-ms 0] [--parallel 0] [--metrics "M1 M2 M3"] [--work DIR] [--tag T]
//
// --parallel: at most that many sites in a cycle at once (0: every site), the rate.
// --hubs: the first command port of each hub; site i starts at hub i mod count and
// moves to the next one when its hub cannot be reached or fails a "sinhronizuj". --hub-config: a hub's
// configuration, for the operator's steps (`ztrephub` beside this program, or
// --hub-bin) that make the accounts. Prints one summary line of key=value pairs; exit
// 0 when no row was lost, doubled or misrouted.
#include "link/channel.h"
#include "link/replystream.h"
#include "link/requestauth.h"
#include "sync/ftp.h"
#include "sync/transferzip.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sodium.h>
#include <thread>
#include <zip.h>

using namespace zt;
using namespace zt::link;

namespace {

// Simulates many sites against running hubs and checks delivery with per-site ledgers instead of a
// database. main fills an Options that Player keeps by reference. Player::run creates the tenant
// accounts, then sets up each Site in order, and any failure ends the run with 2. It then starts
// one thread per site, and the threads run their cycles through a shared counting gate. During
// cycles each Site is touched only by its own thread, while Stats is shared through atomics and a
// mutex around the timing list. After the threads join, sequential drain rounds run, and report
// compares each site's received ledger against what its tenant siblings sent.
const QString kTable = QStringLiteral("lg_rows");
const QString kTableSql = QStringLiteral(
    "CREATE TABLE `lg_rows` (\n  `id` bigint(20) NOT NULL,\n  `site` int(11) NOT NULL,\n"
    "  `naziv` varchar(120) DEFAULT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8");
// A row id is databaseId * kIdsPerSite + serial, so id / kIdsPerSite gives the origin database and
// id % kIdsPerSite gives the serial. For example, database 42 and serial 7 give 42000000007.
// Serials must stay below this value or ids of neighbouring databases meet.
constexpr qint64 kIdsPerSite = 1000000000;
// Sent as the build number and written after "BUILD" in both the entry name and the archive name
// of every upload.
const QString kBuild = QStringLiteral("16000");

// Filled by main from the command line. Hub and metrics values are ports on 127.0.0.1.
struct Options {
    QList<quint16> hubs;
    quint16 ftpPort = 0;
    QString ca, hubConfig, hubBin, work, tag;
    QList<quint16> metrics;
    int sites = 50, tenants = 5, cycles = 10, rows = 200, pauseMs = 0;
    int parallel = 0;   // sites in a cycle at once (0: all)
};

// One simulated site. setUp fills the request values, and during cycles only the site's own thread
// changes it. hub is an index into Options::hubs that both open and synchronize move forward.
struct Site {
    int index = 0, tenant = 0, hub = 0;
    RequestValues v;
    RequestAuth auth;
    QString folder;
    // Serial of the next row. Rows 1 to nextId-1 count as sent, and report expects exactly those
    // serials at every sibling.
    qint64 nextId = 1;
    // Each upload's stamp is stampBase plus ++stampNo seconds. So the third upload is one day
    // before setup plus 3 s, and stamps never repeat within a site.
    QDateTime stampBase;
    int stampNo = 0;
    std::set<QString> fetchedNames;          // an archive listed again after a lost "delfile" counts once
    std::map<qint64, int> received;          // row id -> times received
    qint64 foreign = 0;                      // rows of its own or of another tenant
};

// Shared by all site threads. The counters are atomic, and cycleMs is guarded by m. reconnects is
// printed as hub_switches.
struct Stats {
    std::mutex m;
    std::vector<double> cycleMs;
    std::atomic<qint64> sent{0}, busy{0}, reconnects{0}, failedCycles{0}, archives{0};
};

// 12 random bytes from libsodium as 24 hex characters, used for account passwords. main calls
// sodium_init before any use.
QString randomText() {
    unsigned char b[12];
    randombytes_buf(b, sizeof b);
    return QString::fromLatin1(QByteArray(reinterpret_cast<char *>(b), sizeof b).toHex());
}

// Doubles each backslash first, then puts a backslash before each newline, so the multi-line
// CREATE TABLE travels as one line record. For example, "a\nb" becomes a, backslash, newline, b.
// Swapping the two steps would double the backslashes just added.
QString escaped(QString sql) {
    return sql.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\n'), QStringLiteral("\\\n"));
}

class Player {
public:
    // The same TLS settings, with the CA file, serve both the command sessions and the FTP logins.
    explicit Player(const Options &o) : o_(o) {
        tls_.enabled = true;
        tls_.caFile = o.ca;
    }

    // Runs the hub binary with its configuration plus args and feeds input on stdin. Closing the
    // write channel lets the tool see end of input. Gives true only for a normal exit with code 0,
    // and prints stderr on a nonzero code.
    bool operatorStep(const QStringList &args, const QString &input = QString()) {
        QProcess p;
        p.start(o_.hubBin, QStringList{QStringLiteral("--config"), o_.hubConfig} + args);
        if (!p.waitForStarted(10000)) return false;
        p.write(input.toUtf8());
        p.closeWriteChannel();
        p.waitForFinished(60000);
        if (p.exitCode() != 0)
            std::fprintf(stderr, "ztrephub %s: %s\n", qPrintable(args.join(QLatin1Char(' '))),
                         p.readAllStandardError().constData());
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // A connected request for `c` at the site's hub, or the next one that answers.
    std::unique_ptr<Session> open(Site &s, Command c, Stats &st) {
        for (int k = 0; k < o_.hubs.size() * 2; ++k) {
            Route r;
            r.host = QStringLiteral("127.0.0.1");
            r.port = o_.hubs[(s.hub + k) % o_.hubs.size()];
            r.tls = tls_;
            auto session = std::make_unique<Session>(r, commandSpec(c).readTimeoutMs, 5000);
            if (session->connect()) {
                if (k > 0) {
                    s.hub = (s.hub + k) % o_.hubs.size();
                    ++st.reconnects;
                }
                // Whatever RequestAuth holds for this command is written ahead of the request, and
                // nothing is written when it is empty.
                const QByteArray lines = s.auth.prefix(c);
                if (!lines.isEmpty()) session->writeRaw(lines);
                return session;
            }
            if (k + 1 == o_.hubs.size()) QThread::msleep(1000);   // every hub refused once: a restart may be under way
        }
        return nullptr;
    }

    // One request on a fresh session, answered by one line. When no hub answers, the result is an
    // empty string, which callers never take for "OK".
    QString oneLine(Site &s, Command c, Stats &st, const QString &payload = QString()) {
        auto conn = open(s, c, st);
        if (!conn) return QString();
        conn->send(c, s.v, payload);
        const QString reply = conn->readLine();
        if (RequestAuth::issuesToken(c)) {
            // The old token is dropped before the reply is judged, so a refused request leaves the
            // site with no token rather than a stale one.
            s.auth.forget();
            if (reply == QLatin1String("OK")) s.auth.accept(conn->readLine());
        }
        return reply;
    }

    // The second check runs only when the first answered OK.
    bool accountChecks(Site &s, Stats &st) {
        return oneLine(s, Command::CheckRepUser, st) == QLatin1String("OK") &&
               oneLine(s, Command::NewCheckZtLiveUser, st) == QLatin1String("OK");
    }

    // The steps depend on each other. allow-database needs the database id the hub just returned,
    // the account checks come after it, and the table rules and structure come last. Any false
    // ends the run with exit 2.
    bool setUp(Site &s, Stats &st) {
        // With tag 123, site 7 of tenant 4 gets replication id l123s7, tenant id l123t4 and
        // database lopp123t4. All sites of a tenant share the tenant id, password and database
        // name.
        const QString tenantId = QStringLiteral("l%1t%2").arg(o_.tag).arg(s.tenant);
        s.v.replicationId = QStringLiteral("l%1s%2").arg(o_.tag).arg(s.index);
        s.v.replicationPass = randomText();
        s.v.dovozoId = tenantId;
        s.v.dovozoPass = tenantPass_[s.tenant];
        s.v.dovozoDb = QStringLiteral("lopp%1t%2").arg(o_.tag).arg(s.tenant);
        s.v.localDb = s.v.dovozoDb;
        s.v.buildNumber = kBuild;
        s.folder = o_.work + QStringLiteral("/site%1").arg(s.index);
        QDir().mkpath(s.folder);
        if (!operatorStep({QStringLiteral("add-replication-account"), s.v.replicationId, QStringLiteral("-")},
                          s.v.replicationPass + QLatin1Char('\n')))
            return false;
        auto conn = open(s, Command::CreateDatabaseId, st);
        if (!conn) return false;
        conn->send(Command::CreateDatabaseId, s.v);
        s.v.databaseId = conn->readLine();
        conn.reset();
        if (!isSiteDatabaseId(s.v.databaseId)) return false;
        if (!operatorStep({QStringLiteral("allow-database"), tenantId, s.v.databaseId, QStringLiteral("--dovozo-database"),
                           s.v.dovozoDb}))
            return false;
        if (!accountChecks(s, st)) return false;
        // Each rule line is these five tab-separated fields plus three more. The two lines differ
        // only in the field after the table name.
        const QString key = QStringLiteral("%1\t%2\t%3\t%4\t%5\t")
                                .arg(s.v.dovozoId, s.v.replicationId, s.v.databaseId, s.v.dovozoDb, kTable);
        const QString rules = key + QStringLiteral("1\t1\t\\N\n") + key + QStringLiteral("2\t1\t\\N\n");
        if (oneLine(s, Command::UpdateTblTables, st, rules) != QLatin1String("OK")) return false;
        auto made = open(s, Command::KreirajBazuITrigere, st);
        if (!made) return false;
        made->send(Command::KreirajBazuITrigere, s.v, structureText());
        // Lines of the reply are discarded. Setup succeeds only if the stream ended as
        // readLinesToHashes expects.
        bool ended = readLinesToHashes(*made, [](const QString &) {});
        s.stampBase = QDateTime::currentDateTime().addSecs(-86400);
        return ended;
    }

    // One line: the table name, a tab, the escaped SQL and a newline. It is given at setup and
    // again whenever synchronize is asked for the structure.
    static QString structureText() { return kTable + QLatin1Char('\t') + escaped(kTableSql) + QLatin1Char('\n'); }

    // Joins database id, replication id, tenant id and database name with underscores. The result
    // is embedded in both names that upload builds.
    QString values(const Site &s) const {
        return QStringLiteral("%1_%2_%3_%4").arg(s.v.databaseId, s.v.replicationId, s.v.dovozoId, s.v.dovozoDb);
    }

    // Each site logs in to FTP as its own replication account, with the password made at setup.
    FtpSettings ftpOf(const Site &s) const {
        FtpSettings f;
        f.host = QStringLiteral("127.0.0.1");
        f.port = o_.ftpPort;
        f.user = s.v.replicationId;
        f.password = s.v.replicationPass;
        f.tls = tls_;
        f.siteLogin = true;
        return f;
    }

    // The site's change file of `rows` new rows, packed and put on FTP as its upload.
    bool upload(Site &s, Stats &st) {
        const QString stamp = s.stampBase.addSecs(++s.stampNo).toString(QStringLiteral("yyyyMMddHHmmss"));
        const QString entry = QStringLiteral("rep___%1_BUILD%2_%3$$%4.txt").arg(values(s), kBuild, stamp, kTable);
        const QString name = QStringLiteral("DOVOZO_%1_BUILD%2_%3.ztz").arg(values(s), kBuild, stamp);
        const qint64 dbid = s.v.databaseId.toLongLong();
        QByteArray text;
        for (int i = 0; i < o_.rows; ++i) {
            const QByteArray id = QByteArray::number(dbid * kIdsPerSite + s.nextId + i);
            text += id + '\t' + s.v.databaseId.toLatin1() + "\tartikal " + id + " lokacija " +
                    s.v.replicationId.toLatin1() + " cena 1234.50 kolicina 17" + '\t' + id + "\t\\N\tI\t" +
                    s.v.databaseId.toLatin1() + '\n';
        }
        QFile f(s.folder + QLatin1Char('/') + entry);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) return false;
        f.close();
        const QString archive = s.folder + QLatin1Char('/') + name;
        // packFiles must report exactly one packed file. The plain text file is removed once it is
        // inside the archive.
        if (packFiles(archive, {f.fileName()}) != 1) return false;
        QFile::remove(f.fileName());
        // The rows count as sent from the first try on: a put that failed late may
        // have left the whole file, so the same archive is put again under its name.
        s.nextId += o_.rows;
        st.sent += o_.rows;
        bool ok = false;
        // Up to five puts, each on a new FTP connection, 1 s apart. The local archive is removed
        // either way. If all five fail, report lists these rows as missing unless a failed put
        // left the file behind.
        for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
            if (attempt > 0) QThread::msleep(1000);
            FtpClient ftp(ftpOf(s));
            ok = ftp.connect() && ftp.put(archive, name);
            if (!ok) std::fprintf(stderr, "site %d: upload: %s\n", s.index, qPrintable(ftp.errorText()));
            ftp.disconnect();
        }
        QFile::remove(archive);
        return ok;
    }

    // "sinhronizuj" until the hub has taken every upload ("## Obrada zavrsena").
    bool synchronize(Site &s, Stats &st) {
        // Up to 20 requests. Every retry first renews both account checks, and a failed check
        // waits 500 ms and counts as an attempt. When open finds no hub, the loop goes straight
        // on, because open has already paused.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (attempt > 0 && !accountChecks(s, st)) {
                QThread::msleep(500);
                continue;
            }
            auto conn = open(s, Command::Sinhronizuj, st);
            if (!conn) continue;
            bool done = false, busy = false;
            try {
                conn->send(Command::Sinhronizuj, s.v);
                SyncStreamHandlers h;
                h.log = [&](const QString &line) {
                    // done can already be true when a ChannelError cuts the stream later, and the
                    // upload still counts as taken.
                    if (line.startsWith(QLatin1String("## Obrada zavrsena"))) done = true;
                    if (line.startsWith(QLatin1String("## Podaci ove baze se upravo obradjuju"))) busy = true;
                };
                h.structureText = [](const QString &) { return structureText(); };
                readSyncStream(*conn, h);
            } catch (const ChannelError &) {
                // the hub went away mid-request: the next one finishes the upload
            }
            if (done) return true;
            // A busy answer stays on the same hub and retries after 200 ms. Any other failure
            // moves the site to the next hub and waits 500 ms.
            if (busy) ++st.busy;
            else {   // a hub that fails the request (its database node is away): the next one
                s.hub = (s.hub + 1) % int(o_.hubs.size());
                ++st.reconnects;
            }
            QThread::msleep(busy ? 200 : 500);
        }
        return false;
    }

    // The archives waiting: each fetched, read into the ledger, then "delfile".
    bool fetch(Site &s, Stats &st, int *fetched = nullptr) {
        QStringList names;
        {
            auto conn = open(s, Command::GetMyFileNames, st);
            if (!conn) return false;
            try {
                conn->send(Command::GetMyFileNames, s.v);
                if (!readLinesToHashes(*conn, [&](const QString &l) { names << l; })) return false;
            } catch (const ChannelError &) {
                return false;
            }
        }
        // Counts names listed, not archives newly read. An archive offered again still counts as
        // waiting in the drain rounds.
        if (fetched) *fetched = int(names.size());
        if (names.isEmpty()) return true;
        FtpClient ftp(ftpOf(s));
        if (!ftp.connect()) return false;
        bool ok = true;
        for (const QString &name : names) {
            const QString local = s.folder + QLatin1Char('/') + name;
            if (!ftp.get(name, local)) {
                ok = false;
                continue;
            }
            // An archive listed again is deleted once more but read only once, so its rows are not
            // counted twice.
            if (s.fetchedNames.insert(name).second) {
                read(s, local);
                ++st.archives;
            }
            QFile::remove(local);
            s.v.fileName = name;
            if (oneLine(s, Command::DelFile, st) != QLatin1String("OK")) ok = false;
        }
        ftp.disconnect();
        return ok;
    }

    // Each entry is read whole into a buffer of its uncompressed size, and only entries ending in
    // "$$lg_rows.txt" are parsed. A row enters the ledger only if its id block matches its last
    // field, that database belongs to this site's tenant, and it is not this site's own database.
    // Any other row counts as foreign.
    void read(Site &s, const QString &path) {
        int err = 0;
        zip_t *z = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
        if (!z) return;
        for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
            zip_stat_t stat;
            if (zip_stat_index(z, zip_uint64_t(i), 0, &stat) != 0) continue;
            QByteArray data(qsizetype(stat.size), Qt::Uninitialized);
            zip_file_t *f = zip_fopen_index(z, zip_uint64_t(i), 0);
            if (!f) continue;
            zip_fread(f, data.data(), stat.size);
            zip_fclose(f);
            const QString entry = QString::fromUtf8(stat.name);
            if (!entry.endsWith(QStringLiteral("$$") + kTable + QStringLiteral(".txt"))) continue;
            for (const QByteArray &line : data.split('\n')) {
                if (line.isEmpty()) continue;
                const QList<QByteArray> fields = line.split('\t');
                const qint64 id = fields.value(0).toLongLong();
                const qint64 origin = fields.value(fields.size() - 1).toLongLong();
                // tenantOfDb_ is filled only during setup, before any thread starts, so the
                // threads read a map that no longer changes.
                const bool ownTenant = tenantOfDb_.count(origin) && tenantOfDb_.at(origin) == s.tenant;
                if (id / kIdsPerSite != origin || !ownTenant || origin == s.v.databaseId.toLongLong()) {
                    ++s.foreign;
                    continue;
                }
                ++s.received[id];
            }
        }
        zip_discard(z);
    }

    // The steps stop at the first failure. The time is recorded for failed cycles as well.
    void cycle(Site &s, Stats &st) {
        QElapsedTimer t;
        t.start();
        bool ok = false;
        try {
            ok = accountChecks(s, st) && upload(s, st) && synchronize(s, st) && fetch(s, st);
        } catch (const zt::Failure &) {
            // the hub went away mid-request; the next cycle goes on from there
        }
        if (!ok) ++st.failedCycles;
        std::lock_guard<std::mutex> l(st.m);
        st.cycleMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    // Site i gets tenant i mod tenants and hub i mod hubs. With 50 sites, 5 tenants and 3 hubs,
    // site 12 has tenant 2 and starts at hub 0.
    int run() {
        QDir().mkpath(o_.work);
        Stats st;
        std::vector<std::unique_ptr<Site>> sites;
        for (int t = 0; t < o_.tenants; ++t) {
            tenantPass_ << randomText();
            if (!operatorStep({QStringLiteral("add-dovozo-account"), QStringLiteral("l%1t%2").arg(o_.tag).arg(t),
                               QStringLiteral("-")},
                              tenantPass_.last() + QLatin1Char('\n')))
                return 2;
        }
        for (int i = 0; i < o_.sites; ++i) {
            auto s = std::make_unique<Site>();
            s->index = i;
            s->tenant = i % o_.tenants;
            s->hub = i % int(o_.hubs.size());
            bool made = false;
            try {
                made = setUp(*s, st);
            } catch (const zt::Failure &) {
            }
            if (!made) {
                std::fprintf(stderr, "site %d could not be set up\n", i);
                return 2;
            }
            tenantOfDb_[s->v.databaseId.toLongLong()] = s->tenant;
            sites.push_back(std::move(s));
        }
        std::fprintf(stderr, "%d sites set up; cycles start\n", o_.sites);
        QElapsedTimer wall;
        wall.start();
        std::vector<std::thread> threads;
        // At most `parallel` sites in a cycle at once: the rate the machine can take.
        std::mutex gate;
        std::condition_variable free;
        int inCycle = 0;
        const int limit = o_.parallel > 0 ? o_.parallel : o_.sites;
        for (auto &s : sites)
            threads.emplace_back([&, site = s.get()] {
                for (int c = 0; c < o_.cycles; ++c) {
                    {
                        std::unique_lock<std::mutex> l(gate);
                        free.wait(l, [&] { return inCycle < limit; });
                        ++inCycle;
                    }
                    cycle(*site, st);
                    {
                        std::lock_guard<std::mutex> l(gate);
                        --inCycle;
                    }
                    free.notify_one();
                    // The pause comes after the slot is given back, so a pausing site does not
                    // block others.
                    if (o_.pauseMs > 0) QThread::msleep(o_.pauseMs);
                }
            });
        for (auto &t : threads) t.join();
        // Covers only the cycle phase. hub_rows_per_s divides the rows sent by this time, not by
        // the drain time.
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        // Until nothing waits: every site's last rows reach the others.
        for (int round = 0; round < 6; ++round) {
            int waiting = 0;
            for (auto &s : sites) {
                int n = 0;
                try {
                    accountChecks(*s, st);
                    synchronize(*s, st);
                    fetch(*s, st, &n);
                } catch (const zt::Failure &) {
                    n = 1;
                }
                waiting += n;
            }
            if (waiting == 0 && round > 0) break;
        }
        return report(sites, st, seconds);
    }

    // Every site expects serials 1 to nextId-1 from each sibling of its tenant. With 10 sites each
    // sending 2000 rows, that is 18000 rows per site. Extra copies count as doubled, and a line on
    // stderr names each pair that fell short.
    int report(const std::vector<std::unique_ptr<Site>> &sites, Stats &st, double seconds) {
        std::map<int, std::vector<const Site *>> byTenant;
        for (const auto &s : sites) byTenant[s->tenant].push_back(s.get());
        qint64 lost = 0, doubled = 0, foreign = 0, expected = 0;
        for (const auto &s : sites) {
            foreign += s->foreign;
            for (const Site *other : byTenant[s->tenant]) {
                if (other == s.get()) continue;
                const qint64 dbid = other->v.databaseId.toLongLong();
                qint64 missing = 0, twice = 0;
                for (qint64 n = 1; n < other->nextId; ++n) {
                    ++expected;
                    const auto it = s->received.find(dbid * kIdsPerSite + n);
                    if (it == s->received.end()) ++missing;
                    else if (it->second > 1) twice += it->second - 1;
                }
                if (missing || twice)
                    std::fprintf(stderr, "site %d (%s) from site %d (%s): %lld rows missing, %lld received more than once\n",
                                 s->index, qPrintable(s->v.databaseId), other->index, qPrintable(other->v.databaseId),
                                 qlonglong(missing), qlonglong(twice));
                lost += missing;
                doubled += twice;
            }
            // read has already dropped rows from other tenants. This pass adds rows whose serial
            // is at or beyond what the sender ever sent.
            for (const auto &r : s->received) {   // rows nobody sent
                const Site *from = nullptr;
                for (const Site *o : byTenant[s->tenant])
                    if (o->v.databaseId.toLongLong() == r.first / kIdsPerSite) from = o;
                if (!from || r.first % kIdsPerSite >= from->nextId) ++foreign;
            }
        }
        std::vector<double> ms = st.cycleMs;
        std::sort(ms.begin(), ms.end());
        // Nearest rank on the sorted times, at index floor(p * n) capped at n - 1. With 50 cycles,
        // p50 is index 25 and p99 is index 49.
        const auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; };
        std::printf("sites=%d tenants=%d cycles=%d rows_per_upload=%d parallel=%d hubs=%d seconds=%.1f cycle_p50_ms=%.0f cycle_p99_ms=%.0f"
                    " cycle_max_ms=%.0f rows_sent=%lld hub_rows_per_s=%.0f rows_expected=%lld lost=%lld doubled=%lld"
                    " misrouted=%lld archives=%lld busy_answers=%lld hub_switches=%lld failed_cycles=%lld %s\n",
                    o_.sites, o_.tenants, o_.cycles, o_.rows, o_.parallel, int(o_.hubs.size()), seconds, pct(0.5), pct(0.99),
                    ms.empty() ? 0.0 : ms.back(), qlonglong(st.sent.load()), double(st.sent.load()) / seconds,
                    qlonglong(expected), qlonglong(lost), qlonglong(doubled), qlonglong(foreign),
                    qlonglong(st.archives.load()), qlonglong(st.busy.load()), qlonglong(st.reconnects.load()),
                    qlonglong(st.failedCycles.load()), qPrintable(scrape()));
        // Failed cycles and busy answers are printed but do not change the exit code.
        return lost == 0 && doubled == 0 && foreign == 0 ? 0 : 1;
    }

    // The hubs' own counters of retried deadlocks and lease waits, summed.
    QString scrape() {
        std::map<QString, double> sum;
        for (quint16 port : o_.metrics) {
            QTcpSocket sock;
            sock.connectToHost(QStringLiteral("127.0.0.1"), port);
            if (!sock.waitForConnected(3000)) continue;
            sock.write("GET /metrics HTTP/1.0\r\n\r\n");
            QByteArray all;
            while (sock.waitForReadyRead(3000)) all += sock.readAll();
            for (const QByteArray &line : all.split('\n')) {
                for (const char *name : {"ztrephub_deadlock_retries_total{store=\"catalog\"}",
                                         "ztrephub_deadlock_retries_total{store=\"central\"}", "ztrephub_lease_waits_total",
                                         "ztrephub_lease_timeouts_total"})
                    if (line.startsWith(QByteArray(name) + ' '))
                        sum[QString::fromLatin1(name)] += line.mid(int(qstrlen(name)) + 1).toDouble();
            }
        }
        QString out;
        for (const auto &[name, value] : sum) {
            QString key = name;
            key.replace(QStringLiteral("ztrephub_"), QString()).replace(QStringLiteral("{store=\""), QStringLiteral("_"));
            key.remove(QStringLiteral("\"}"));
            out += QStringLiteral("%1=%2 ").arg(key).arg(value);
        }
        return out.trimmed();
    }

private:
    // Refers to main's Options, which outlive the Player built from them.
    const Options &o_;
    TlsSettings tls_;
    // Indexed by tenant number and filled before any site is set up, because setUp reads it by
    // s->tenant.
    QStringList tenantPass_;
    std::map<qint64, int> tenantOfDb_;
};

// Splits on spaces or commas, dropping empty parts, so "7001, 7002" gives two ports. A part that
// is not a number becomes 0.
QList<quint16> ports(const QString &text) {
    QList<quint16> out;
    for (const QString &p : text.split(QRegularExpression(QStringLiteral("[ ,]")), Qt::SkipEmptyParts)) out << p.toUShort();
    return out;
}

}  // namespace

// Options come in key and value pairs. An odd final argument without a value is ignored, and an
// unknown key exits with 2.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0) return 2;
    Options o;
    o.hubBin = QCoreApplication::applicationDirPath() + QStringLiteral("/../ztrephub");
    // The default tag is the current epoch second mod 100000. It goes into every account and
    // database name and into the default work folder.
    o.tag = QString::number(QDateTime::currentSecsSinceEpoch() % 100000);
    const QStringList a = app.arguments();
    for (int i = 1; i + 1 < a.size(); i += 2) {
        const QString k = a[i], v = a[i + 1];
        if (k == QLatin1String("--hubs")) o.hubs = ports(v);
        else if (k == QLatin1String("--ftp-port")) o.ftpPort = v.toUShort();
        else if (k == QLatin1String("--ca")) o.ca = v;
        else if (k == QLatin1String("--hub-config")) o.hubConfig = v;
        else if (k == QLatin1String("--hub-bin")) o.hubBin = v;
        else if (k == QLatin1String("--work")) o.work = v;
        else if (k == QLatin1String("--tag")) o.tag = v;
        else if (k == QLatin1String("--metrics")) o.metrics = ports(v);
        else if (k == QLatin1String("--sites")) o.sites = v.toInt();
        else if (k == QLatin1String("--tenants")) o.tenants = v.toInt();
        else if (k == QLatin1String("--cycles")) o.cycles = v.toInt();
        else if (k == QLatin1String("--rows")) o.rows = v.toInt();
        else if (k == QLatin1String("--pause-ms")) o.pauseMs = v.toInt();
        else if (k == QLatin1String("--parallel")) o.parallel = v.toInt();
        else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(k));
            return 2;
        }
    }
    // Requiring no more tenants than sites means every tenant gets at least one site under i mod
    // tenants.
    if (o.hubs.isEmpty() || !o.ftpPort || o.hubConfig.isEmpty() || o.sites < 1 || o.tenants < 1 ||
        o.tenants > o.sites) {
        std::fprintf(stderr, "usage: site_load_bench --hubs PORTS --ftp-port P --ca FILE --hub-config INI [--sites N]"
                             " [--tenants T] [--cycles C] [--rows R] [--pause-ms MS] [--metrics PORTS] [--work DIR]\n");
        return 2;
    }
    if (o.work.isEmpty()) o.work = QDir::tempPath() + QStringLiteral("/site_load_") + o.tag;
    return Player(o).run();
}
