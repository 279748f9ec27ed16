/*
 * Judges what replication needs from the local database server, the work and archive folders, the
 * replication server and its FTP account, and returns one Check per finding. The judgement
 * functions take plain facts such as privilege lists, server variables, byte counts and a clock
 * offset, so they work apart from any connection. databaseChecks gathers those facts on an open
 * connection from information_schema and server variables. run opens that connection, appends its
 * checks, the two free-space checks and, when configured, the remote checks. It turns a DbError
 * from the database checks into one failing line.
 */
#include "setup/doctor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <cstdlib>

namespace zt::doctor {

namespace {
// What the statements of set-up, capture, export and the receiving step use.
const QStringList kNeeded{QStringLiteral("SELECT"), QStringLiteral("INSERT"), QStringLiteral("UPDATE"),
                          QStringLiteral("DELETE"), QStringLiteral("CREATE"), QStringLiteral("DROP"),
                          QStringLiteral("ALTER"),  QStringLiteral("INDEX"),  QStringLiteral("TRIGGER"),
                          QStringLiteral("LOCK TABLES")};

// The shift truncates to whole mebibytes, so 268435455 bytes (one byte short of 256 MiB) shows as
// "255 MiB".
QString mib(qint64 bytes) { return QString::number(bytes >> 20) + QStringLiteral(" MiB"); }

// The trailing slash makes a prefix test compare whole folder names: without it "/srv/files" would
// be a prefix of "/srv/files2/work".
QString withSlash(QString path) {
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    return path;
}
}  // namespace

// Both tags are six characters wide, so the check names line up in a column.
QString formatCheck(const Check &c) {
    return (c.ok ? QStringLiteral("ok    ") : QStringLiteral("FAIL  ")) + c.name + QStringLiteral(": ") + c.detail;
}

// An empty list counts as failed, so a run that produced no checks is not reported as passing.
bool allPassed(const QList<Check> &checks) {
    for (const Check &c : checks)
        if (!c.ok) return false;
    return !checks.isEmpty();
}

// A needed privilege counts when it is held globally or on every database concerned; the caller
// builds onDatabases as that intersection. The failing detail names the missing privileges twice:
// once as the finding and once inside a ready GRANT statement for account. For example, global
// {SELECT, FILE} and onDatabases {INSERT, UPDATE} leave DELETE, CREATE, DROP, ALTER, INDEX,
// TRIGGER and LOCK TABLES missing.
Check privilegesCheck(const QStringList &global, const QStringList &onDatabases, const QString &account) {
    QStringList missing;
    for (const QString &p : kNeeded)
        if (!global.contains(p) && !onDatabases.contains(p)) missing << p;
    // INTO OUTFILE: a global privilege only.
    if (!global.contains(QStringLiteral("FILE"))) missing << QStringLiteral("FILE");
    if (missing.isEmpty()) return {QStringLiteral("privileges"), true, QStringLiteral("all that replication uses")};
    return {QStringLiteral("privileges"), false,
            QStringLiteral("missing ") + missing.join(QStringLiteral(", ")) +
                QStringLiteral("; as the database administrator: GRANT ") + missing.join(QStringLiteral(", ")) +
                QStringLiteral(" ON *.* TO ") + account};
}

// With the binary log off nothing else matters; with it on, either the variable or SUPER is
// enough, tested in that order.
Check binaryLogCheck(bool logBin, bool trustCreators, bool hasSuper) {
    const QString name = QStringLiteral("triggers with the binary log");
    if (!logBin) return {name, true, QStringLiteral("binary log off")};
    if (trustCreators) return {name, true, QStringLiteral("log_bin_trust_function_creators is on")};
    if (hasSuper) return {name, true, QStringLiteral("the account has SUPER")};
    return {name, false,
            QStringLiteral("the binary log is on: set log_bin_trust_function_creators=1 in the server's "
                           "configuration (or grant SUPER to the account)")};
}

// An invalid value (NULL) passes only on MariaDB, an empty string allows any folder, and any other
// value must be a folder that holds the work folder. Both paths are cleaned and given a trailing
// slash first. With "/var/lib/mysql-files" and a work folder of "/var/lib/mysql-files/zt", the
// test compares ".../mysql-files/" with ".../mysql-files/zt/" and passes. A work folder equal to
// the allowed one passes too.
Check secureFilePrivCheck(const QVariant &secureFilePriv, const QString &workFolder, bool mariadb) {
    const QString name = QStringLiteral("secure_file_priv");
    if (!secureFilePriv.isValid() && mariadb) return {name, true, QStringLiteral("not set: any folder")};
    if (!secureFilePriv.isValid())
        return {name, false,
                QStringLiteral("NULL: the server writes no files; start it with secure_file_priv empty or set to a "
                               "folder that holds the work folder ") + workFolder};
    const QString allowed = secureFilePriv.toString();
    if (allowed.isEmpty()) return {name, true, QStringLiteral("empty: any folder")};
    const QString work = withSlash(QDir::cleanPath(workFolder));
    const QString root = withSlash(QDir::cleanPath(allowed));
    if (work.startsWith(root)) return {name, true, allowed + QStringLiteral(" holds the work folder")};
    return {name, false,
            QStringLiteral("the server writes files only under ") + allowed +
                QStringLiteral(", the work folder is ") + workFolder +
                QStringLiteral(": set secure_file_priv to a folder above it (or empty), or run with -l1 when "
                               "/tmp/ is allowed")};
}

Check localInfileCheck(bool on) {
    if (on) return {QStringLiteral("local_infile"), true, QStringLiteral("on")};
    return {QStringLiteral("local_infile"), false,
            QStringLiteral("off: received changes cannot be loaded; set local_infile=1 in the server's configuration")};
}

// A negative available value means the disk could not be read; run passes -1 when QStorageInfo is
// invalid. A folder passes at available >= needed, so 300 MiB free against the default 256 MiB
// passes.
Check freeSpaceCheck(const QString &what, const QString &folder, qint64 available, qint64 needed) {
    const QString name = QStringLiteral("free space, ") + what;
    if (available < 0) return {name, false, folder + QStringLiteral(" cannot be read")};
    if (available >= needed) return {name, true, mib(available) + QStringLiteral(" free in ") + folder};
    return {name, false,
            QStringLiteral("only ") + mib(available) + QStringLiteral(" free in ") + folder +
                QStringLiteral(" (at least ") + mib(needed) + QStringLiteral("): make room on that disk")};
}

// The offset is the server's clock minus ours, so a positive value means this machine is behind.
// An offset of 75 with a tolerance of 60 fails with "75 s behind the server". An offset of -30
// passes as "30 s ahead of the server". An offset equal to the tolerance still passes.
Check clockCheck(qint64 offsetSec, qint64 toleranceSec) {
    const QString name = QStringLiteral("clock");
    const QString off = QString::number(std::llabs(offsetSec)) + QStringLiteral(" s ") +
                        (offsetSec > 0 ? QStringLiteral("behind") : QStringLiteral("ahead of"));
    if (std::llabs(offsetSec) <= toleranceSec)
        return {name, true, offsetSec == 0 ? QStringLiteral("as the server's") : off + QStringLiteral(" the server")};
    return {name, false,
            off + QStringLiteral(" the server: set this machine's clock (e.g. systemd-timesyncd or chrony)")};
}

namespace {

// Takes the first column of each row, trimmed and upper-cased, so the comparisons with kNeeded and
// "FILE" do not depend on the case the server uses.
QStringList column(const DbResult &r) {
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0).trimmed().toUpper();
    return out;
}

// Checks that need the local server, on an open connection.
QList<Check> databaseChecks(Connection &db, const Setup &s) {
    QList<Check> out;
    // The account as the server sees it: 'user'@'host'.
    const QString current = db.query(QStringLiteral("select current_user()")).text(0, 0);
    // The split is at the last '@', because only the host part is sure to contain none. It is then
    // rebuilt in the quoted form that information_schema uses for grantees: "zt@localhost" becomes
    // "'zt'@'localhost'".
    const int at = current.lastIndexOf(QLatin1Char('@'));
    const QString grantee = QLatin1Char('\'') + current.left(at) + QStringLiteral("'@'") + current.mid(at + 1) +
                            QLatin1Char('\'');
    const QStringList global = column(db.query(
        QStringLiteral("select privilege_type from information_schema.user_privileges where grantee=?"), {grantee}));

    // Without a DATABASE argument, the databases under replication (status=1 in the catalog) are
    // used, lower-cased. If that query raises DbError the list stays empty, no per-database checks
    // run, and onAll stays empty.
    QStringList databases = s.databases;
    if (databases.isEmpty()) {
        try {
            databases = column(db.query(QStringLiteral(
                "select mydatabase from ztreplication.tbl_clients where status=1 order by mydatabase")));
            for (QString &d : databases) d = d.toLower();
        } catch (const DbError &) {
            // no catalog yet: global privileges only
        }
    }
    // Each database concerned gets its own check. A miss can also mean the account lacks the
    // rights to see the schema.
    for (const QString &d : databases) {
        const bool exists = !db.query(QStringLiteral("select 1 from information_schema.schemata where schema_name=?"),
                                      {d}).empty();
        out << Check{QStringLiteral("database ") + d, exists,
                     exists ? QStringLiteral("on the local server")
                            : QStringLiteral("not on the local server (or the account may not see it)")};
    }
    // Held on every database concerned (a grant's name may be a pattern).
    QStringList onAll;
    // onAll starts as the first database's list, and each later database drops what it lacks.
    // Removal runs backwards so the indexes still to be visited stay valid. The reversed LIKE lets
    // a grant recorded on a pattern such as "shop%" count for "shop1".
    for (int i = 0; i < databases.size(); ++i) {
        const QStringList here = column(db.query(
            QStringLiteral("select privilege_type from information_schema.schema_privileges "
                           "where grantee=? and ? like table_schema"),
            {grantee, databases[i]}));
        if (i == 0) onAll = here;
        else for (int j = onAll.size() - 1; j >= 0; --j)
            if (!here.contains(onAll[j])) onAll.removeAt(j);
    }
    out << privilegesCheck(global, onAll, grantee);

    // One query reads all five variables; the columns 0 to 4 are read below in this order.
    const DbResult v = db.query(QStringLiteral(
        "select @@log_bin, @@log_bin_trust_function_creators, @@secure_file_priv, @@local_infile, @@version"));
    // The server kind is taken from the version text, because a NULL secure_file_priv means
    // different things on MariaDB and MySQL.
    const bool mariadb = v.text(0, 4).contains(QLatin1String("MariaDB"), Qt::CaseInsensitive);
    out << binaryLogCheck(v.toLongLong(0, 0) != 0, v.toLongLong(0, 1) != 0, global.contains(QStringLiteral("SUPER")));
    // A NULL column becomes an invalid QVariant, which secureFilePrivCheck reads as NULL, while an
    // empty string stays a valid, empty value.
    const Check priv =
        secureFilePrivCheck(v.isNull(0, 2) ? QVariant() : QVariant(v.text(0, 2)), s.workFolder, mariadb);
    out << priv;
    // The server writes into the work folder under its own user: try it.
    if (priv.ok && global.contains(QStringLiteral("FILE"))) {
        QDir().mkpath(s.workFolder);
        // The process id keeps the probes of concurrent runs apart. The removal before the
        // statement matters because INTO OUTFILE refuses to write over an existing file.
        const QString probe = withSlash(s.workFolder) + QStringLiteral("ztdoctor_") +
                              QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".txt");
        QFile::remove(probe);
        Check write{QStringLiteral("work folder for the database server"), true, s.workFolder};
        try {
            db.exec(QStringLiteral("select 'test' into outfile ") + quoteString(probe));
            // The statement can succeed with no file at this path when the server runs on another
            // machine or sees a private /tmp.
            if (!QFileInfo::exists(probe)) {
                write.ok = false;
                write.detail = QStringLiteral("the server wrote the file elsewhere: it must see ") + s.workFolder +
                               QStringLiteral(" under the same path (same machine, no private /tmp)");
            }
        } catch (const DbError &e) {
            write.ok = false;
            write.detail = QStringLiteral("the server cannot write into ") + s.workFolder + QStringLiteral(" (") +
                           e.message() + QStringLiteral("): let the server's user write there, or run with -l1");
        }
        QFile::remove(probe);
        out << write;
    }
    // Reads local_infile from the variables query above.
    out << localInfileCheck(v.toLongLong(0, 3) != 0);
    return out;
}

}  // namespace

QList<Check> run(const Setup &s) {
    QList<Check> out;
    const QString where = s.local.host + QLatin1Char(':') + QString::number(s.local.port);
    // The connection opens without a default database, with one marked optional, so the checks can
    // run before any replicated database exists.
    Connection db;
    db.params() = s.local;
    db.params().database.clear();
    db.params().databaseOptional = true;
    // When the connection fails, the database checks are skipped, but the folder and remote checks
    // below still run.
    if (!db.open()) {
        out << Check{QStringLiteral("local database server"), false,
                     where + QStringLiteral(" as ") + s.local.user + QStringLiteral(": ") + db.lastErrorText() +
                         QStringLiteral("; start the server, check \"Port baze:\" and the account's password")};
    } else {
        out << Check{QStringLiteral("local database server"), true, where + QStringLiteral(" as ") + s.local.user};
        try {
            // If databaseChecks throws, none of the checks it had built are appended; the one
            // failing line below replaces them.
            out << databaseChecks(db, s);
        } catch (const DbError &e) {
            out << Check{QStringLiteral("local database server"), false,
                         QStringLiteral("cannot read the account's privileges: ") + e.message()};
        }
    }
    // Both folders are checked against the same minimum, s.minFreeBytes.
    for (const auto &[what, folder] : {std::pair{QStringLiteral("work folder"), s.workFolder},
                                       std::pair{QStringLiteral("archive folder"), s.archiveFolder}}) {
        // The folder is created first so QStorageInfo has an existing path to measure.
        QDir().mkpath(folder);
        const QStorageInfo disk(folder);
        out << freeSpaceCheck(what, folder, disk.isValid() ? disk.bytesAvailable() : -1, s.minFreeBytes);
    }
    // The replication server is checked only when a route is configured, and FTP only when a host
    // is set.
    if (s.openRequest) out << serverCheck(s.openRequest);
    if (!s.ftp.host.isEmpty()) out << ftpChecks(s.ftp, s.clockToleranceSec);
    return out;
}

}  // namespace zt::doctor
