// Replaying received changes: the receiving step (load, replay with capture off,
// delete) against a native MariaDB replica applying the same changes from a
// row-based binary log, both on the replica's server; then the step alone at
// 1 000 to 1 000 000 changes (cost per change) and the client's peak memory.
// Each replay runs in a child process of its own, so its peak memory is its own.
//
// Usage (servers started by bench/apply_bench.sh):
//   apply_bench PRIMARY_PORT REPLICA_PORT PASSWORD WORK_FOLDER [changes] [largest scale]
//   apply_bench --replay PORT PASSWORD WORK_FOLDER DATABASE sets|rows     (the child)
#include "core/action.h"
#include "core/db.h"
#include "core/session.h"
#include "capture/capture.h"
#include "sync/apply.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <cstdio>
#include <set>
#include <vector>

using namespace zt;

namespace {

struct Change {
    char action;  // I U D
    int id, oldId, qty;
};

// Inserts, updates (some changing the key) and deletes mixed about 5:3:2, on
// `initial` rows that exist at the start.
std::vector<Change> workload(int n, int initial) {
    // A fixed seed gives the same workload for the same n and initial, so the native run, both
    // replays and each scale round see identical changes.
    QRandomGenerator rng(42);
    std::vector<int> ids;
    for (int i = 1; i <= initial; ++i) ids.push_back(i);
    int next = initial + 1;
    std::vector<Change> out;
    out.reserve(size_t(n));
    while (int(out.size()) < n) {
        const int pick = int(rng.bounded(10));
        // A pick of 0 to 4 inserts, as does any pick once no row is left; 5 to 7 updates, and 8 to
        // 9 deletes, hence about 5:3:2.
        if (pick < 5 || ids.empty()) {
            // New ids come from next, which only grows, so an inserted or renamed key never meets
            // a key in use or one deleted earlier.
            ids.push_back(next);
            out.push_back({'I', next, next, int(rng.bounded(1000))});
            ++next;
            continue;
        }
        // ids holds exactly the keys present at this point in the workload, so the chosen row
        // exists.
        const size_t at = size_t(rng.bounded(quint32(ids.size())));
        const int id = ids[at];
        if (pick < 8) {
            int to = id;
            if (pick == 7) {  // key change
                to = next++;
                ids[at] = to;
            }
            // id is the new key and oldId the row it came from; without a key change the two are
            // equal.
            out.push_back({'U', to, id, int(rng.bounded(1000))});
        } else {
            // The last id moves into the freed slot and the end is popped, which removes in
            // constant time; order in ids does not matter.
            ids[at] = ids.back();
            ids.pop_back();
            out.push_back({'D', id, id, 0});
        }
    }
    return out;
}

std::unique_ptr<Connection> connect(unsigned port, const QString &pass, const QString &db = QString()) {
    auto c = std::make_unique<Connection>();
    c->params().port = port;
    c->params().password = pass;
    c->params().database = db;
    // Any failure to connect ends the whole run with exit code 1.
    if (!c->open()) {
        std::fprintf(stderr, "cannot connect to port %u: %s\n", port, qPrintable(c->lastErrorText()));
        std::exit(1);
    }
    // Each connection runs the same session statements as the program's actions, including SET
    // FOREIGN_KEY_CHECKS=0.
    runSessionStatements(*c);
    return c;
}

const char *kTable = "create table art (id int primary key, name varchar(50), qty int)";

void fill(Connection &c, int initial) {
    c.exec("start transaction");
    // All initial rows are inserted in one transaction, row N with name "item N" and qty N.
    for (int i = 1; i <= initial; ++i) c.exec(QString("insert into art values (%1,'item %1',%1)").arg(i));
    c.exec("commit");
}

QString sqlOf(const Change &ch) {
    switch (ch.action) {
    // The name is derived from the id, so an insert here matches the line that stage writes for
    // the same change.
    case 'I': return QString("insert into art values (%1,'item %1',%2)").arg(ch.id).arg(ch.qty);
    case 'U': return QString("update art set id=%1, qty=%2 where id=%3").arg(ch.id).arg(ch.qty).arg(ch.oldId);
    default: return QString("delete from art where id=%1").arg(ch.id);
    }
}

ActionValues valuesFor(const QString &db, const QString &work) {
    ActionValues v;
    v.database = db;
    // The same ids appear in the shadow database name SYN_7_ and in the change file name that
    // stage writes.
    v.databaseId = "7";
    v.replicationId = "1";
    v.dovozoId = "2";
    v.dovozoDb = "opp1";
    v.workFolder = work;
    return v;
}

long peakKb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Business table with `initial` rows, its shadow table, and the change file.
void stage(Connection &c, const QString &db, const QString &work, const std::vector<Change> &changes, int initial) {
    // Both databases are dropped and made anew, so every staging starts from the same initial
    // rows.
    c.exec("drop database if exists " + db);
    c.exec("drop database if exists SYN_7_" + db);
    c.exec("create database " + db);
    c.exec("create database SYN_7_" + db);
    c.exec("create database if not exists ztreplication");
    c.selectDatabase(db);
    c.exec(kTable);
    fill(c, initial);
    QStringList log;
    ActionContext ctx{c, [&](const QString &l) { log << l; }, valuesFor(db, work), nullptr};
    capture::prepareSendTable(ctx, "art", "", "SYN_7_" + db);
    // Whatever the shadow table holds after preparation is removed, so the replay sees only the
    // change file.
    c.exec("delete from SYN_7_" + db + ".art");
    QDir().mkpath(work);
    QFile f(work + "rep___7_1_2_opp1_BUILD1_20260101000000$$art.txt");
    if (!f.open(QIODevice::WriteOnly)) std::exit(1);
    for (const Change &ch : changes)
        f.write(ch.action == 'D' ? QString("%1\t\\N\t\\N\t%1\t0\tD\t3\n").arg(ch.id).toUtf8()
                                 : QString("%1\titem %1\t%2\t%3\t0\t%4\t3\n")
                                       .arg(ch.id).arg(ch.qty).arg(ch.oldId).arg(QChar(ch.action)).toUtf8());
}

struct Replayed {
    double seconds = 0;
    qlonglong rows = 0;
    int failed = 0;
    long baseKb = 0, peakKb = 0;
};

// The child: one receiving step, timed, with the process's peak memory.
int replayChild(char **argv) {
    // argv[2] to argv[6] are port, password, work folder, database and mode, in the order replay
    // builds the command.
    auto c = connect(QString(argv[2]).toUInt(), argv[3]);
    const QString work = QString(argv[4]) + "/", db = argv[5];
    // Any mode other than "rows" means set-based replay.
    const apply::Replay mode = QString(argv[6]) == "rows" ? apply::Replay::RowByRow : apply::Replay::Sets;
    QElapsedTimer timer;
    // APPLY_BENCH_TRACE=1: each log line with its time, on stderr.
    const bool trace = qEnvironmentVariableIsSet("APPLY_BENCH_TRACE");
    ActionContext ctx{*c,
                      [&](const QString &l) {
                          if (trace) std::fprintf(stderr, "%8.3f %s\n", timer.nsecsElapsed() / 1e9, qPrintable(l));
                      },
                      valuesFor(db, work), nullptr};
    // base is the peak before the step starts, so the peak minus base estimates the step's own
    // memory.
    const long base = peakKb();
    timer.start();
    const apply::ReceiveResult res = apply::receiveChanges(ctx, mode);
    // One line of five numbers on stdout is the child's whole answer, which replay parses.
    std::printf("%.6f %lld %d %ld %ld\n", timer.nsecsElapsed() / 1e9, res.rows, res.rowsFailed, base, peakKb());
    return 0;
}

Replayed replay(const char *self, unsigned port, const QString &pass, const QString &work, const QString &db,
                const char *mode) {
    // Each argument is single-quoted for the shell that popen runs.
    const QString cmd = QString("'%1' --replay %2 '%3' '%4' '%5' %6").arg(self).arg(port).arg(pass, work, db, mode);
    Replayed r;
    FILE *p = popen(cmd.toLocal8Bit().constData(), "r");
    // Reading fewer than five fields means the child failed, and the whole bench stops.
    if (!p || std::fscanf(p, "%lf %lld %d %ld %ld", &r.seconds, &r.rows, &r.failed, &r.baseKb, &r.peakKb) != 5) {
        std::fprintf(stderr, "replay failed: %s\n", qPrintable(cmd));
        std::exit(1);
    }
    pclose(p);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    // The child mode is checked first: replay runs this same program with --replay and five more
    // arguments, so argc is 7.
    if (argc >= 7 && QString(argv[1]) == "--replay") return replayChild(argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: apply_bench PRIMARY_PORT REPLICA_PORT PASSWORD WORK_FOLDER [changes] [largest]\n");
        return 2;
    }
    const unsigned pport = QString(argv[1]).toUInt(), rport = QString(argv[2]).toUInt();
    const QString pass = argv[3], work = QString(argv[4]) + "/";
    // Defaults are 100 000 changes and scale runs up to 1 000 000.
    const int n = argc > 5 ? QString(argv[5]).toInt() : 100000;
    const int largest = argc > 6 ? QString(argv[6]).toInt() : 1000000;
    const int initial = 20000;
    QDir().mkpath(work);
    std::vector<Change> changes = workload(n, initial);

    // ---- native replica: the same changes, in transactions of 500, row-based
    auto primary = connect(pport, pass);
    auto replica = connect(rport, pass);
    // Replication by binary log file and position, without GTID, from the primary on the same
    // host.
    replica->exec(QString("change master to master_host='127.0.0.1', master_port=%1, master_user='oper', "
                          "master_password='%2', master_use_gtid=no").arg(pport).arg(pass));
    replica->exec("start slave");
    primary->exec("create database native_db");
    primary->exec("use native_db");
    primary->exec(kTable);
    fill(*primary, initial);
    // Returns the primary's current binary log file and position, as text.
    auto pos = [&] {
        DbResult r = primary->query("show master status");
        return std::make_pair(r.text(0, 0), r.text(0, 1));
    };
    auto [file0, pos0] = pos();
    // Waits up to 600 seconds for the replica to apply the initial fill before its SQL thread is
    // stopped.
    replica->query(QString("select master_pos_wait('%1', %2, 600)").arg(file0, pos0));
    // With only the SQL thread stopped, the replica still fetches events into its relay log, so
    // the timed part below covers applying alone.
    replica->exec("stop slave sql_thread");
    primary->exec("start transaction");
    for (size_t i = 0; i < changes.size(); ++i) {
        primary->exec(sqlOf(changes[i]));
        // A commit every 500 changes; the final partial batch is committed after the loop.
        if ((i + 1) % 500 == 0) {
            primary->exec("commit");
            primary->exec("start transaction");
        }
    }
    primary->exec("commit");
    auto [file1, pos1] = pos();
    // wait until the relay log holds everything, then time the replica's apply alone
    for (;;) {
        DbResult s = replica->query("show slave status");
        if (s.text(0, "Master_Log_File") == file1 && s.text(0, "Read_Master_Log_Pos") == pos1) break;
    }
    QElapsedTimer timer;
    timer.start();
    replica->exec("start slave sql_thread");
    replica->query(QString("select master_pos_wait('%1', %2, 3600)").arg(file1, pos1));
    const double nativeSec = timer.nsecsElapsed() / 1e9;
    // The row count after the native apply, printed beside the replayed table's count.
    const qlonglong nativeRows = replica->query("select count(*) from native_db.art").toLongLong(0, 0);
    replica->exec("stop slave");

    // ---- the receiving step on the replica's server (not replicated)
    stage(*replica, "apl_db", work, changes, initial);
    const Replayed ours = replay(argv[0], rport, pass, work, "apl_db", "sets");
    const qlonglong oursRows = replica->query("select count(*) from apl_db.art").toLongLong(0, 0);
    // Compares the sums of CRC32 over id and qty of every row in both tables; equal sums count as
    // the same contents, and the name column is not compared.
    const bool same = replica->query("select (select sum(crc32(concat_ws('|',id,qty))) from native_db.art) = "
                                     "(select sum(crc32(concat_ws('|',id,qty))) from apl_db.art)")
                          .text(0, 0) == "1";
    std::printf("changes: %d (on %d initial rows)\n", n, initial);
    std::printf("native replica: %.2f s, %.0f changes/s, %lld rows\n", nativeSec, n / nativeSec, nativeRows);
    std::printf("receiving step: %.2f s, %.0f changes/s, %lld rows, %lld replayed, %d failed\n", ours.seconds,
                n / ours.seconds, oursRows, ours.rows, ours.failed);
    std::printf("ratio (ours / native): %.2f; same table contents: %s\n", nativeSec / ours.seconds, same ? "yes" : "NO");

    // ---- the same changes row by row, for reference
    {
        // The same workload is staged again in a database of its own, replayed row by row, then
        // compared with the set-based result.
        stage(*replica, "apl_rows", work, changes, initial);
        const Replayed r = replay(argv[0], rport, pass, work, "apl_rows", "rows");
        const bool alike = replica->query("select (select sum(crc32(concat_ws('|',id,qty))) from apl_rows.art) = "
                                          "(select sum(crc32(concat_ws('|',id,qty))) from apl_db.art)")
                               .text(0, 0) == "1";
        std::printf("row by row: %.2f s, %.0f changes/s; set-based %.1f times faster; same table contents: %s\n",
                    r.seconds, n / r.seconds, r.seconds / ours.seconds, alike ? "yes" : "NO");
    }

    // ---- scale: cost per change and the child's peak memory
    changes.clear();
    // The first workload is freed before the scale runs, each of which builds its own.
    changes.shrink_to_fit();
    std::printf("%10s %10s %12s %14s %12s %12s\n", "changes", "seconds", "changes/s", "us per change", "base MB",
                "peak MB");
    // best of three up to 100 000 changes (the machine is shared), one run above
    for (int size = 1000; size <= largest; size *= 10) {
        Replayed r;
        for (int round = 0; round < (size <= 100000 ? 3 : 1); ++round) {
            stage(*replica, "apl_scale", work, workload(size, initial), initial);
            const Replayed one = replay(argv[0], rport, pass, work, "apl_scale", "sets");
            // The fastest round is kept, together with its row counts and memory figures.
            if (round == 0 || one.seconds < r.seconds) r = one;
        }
        std::printf("%10d %10.2f %12.0f %14.2f %12.1f %12.1f\n", size, r.seconds, size / r.seconds,
                    r.seconds * 1e6 / size, r.baseKb / 1024.0, r.peakKb / 1024.0);
        // A note is printed only when the replayed row count differs from the size or any change
        // failed.
        if (r.rows != size || r.failed) std::printf("  (replayed %lld, failed %d)\n", r.rows, r.failed);
    }
    // The exit status depends only on the comparison with the native replica; the row-by-row and
    // scale results do not change it.
    return same ? 0 : 1;
}
