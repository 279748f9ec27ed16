/*
 * Parses the ztrephub command line and runs one command: help or version, serving, printing the
 * TLS pin, answering a pure-authd login, or an administrative command against the catalog. runCli
 * first strips the --config, --since and --dovozo-database options with their values, loads the
 * configuration, and then checks that the remaining command is known and has the right number of
 * arguments before it opens the catalog. The exit code is 0 on success and 2 for usage errors, bad
 * arguments and a configuration that will not load. It is 1 for failures while running, including
 * any DbError thrown by a catalog command. The helpers read passwords from standard input,
 * normalise --since times, replace non-ASCII characters the way the client sends them, and print
 * the conflict ledgers as TSV.
 */
#include "hub/cli.h"

#include "hub/catalog.h"
#include "hub/config.h"
#include "hub/conflictledger.h"
#include "hub/datastore.h"
#include "hub/ftpauth.h"
#include "hub/passwords.h"
#include "hub/server.h"
#include "hub/sitefolders.h"
#include "core/version.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

namespace zt::hub {

namespace {
// Printed on stdout with exit 0 for --help or -h, and on stderr with exit 2 whenever the arguments
// do not fit a command.
const char kUsage[] =
    "usage: ztrephub --config FILE COMMAND [ARGS]\n"
    "commands:\n"
    "  serve                                  listen on the command ports until SIGINT/SIGTERM\n"
    "  tls-pin                                the public-key pin of [tls] certificate_file, for the\n"
    "                                         clients' tls_pin\n"
    "  init                                   create the catalog database and its tables\n"
    "  add-replication-account ID PASSWORD    add an account or set its password; in the\n"
    "                                         per-site FTP layout it is also an FTP login\n"
    "                                         that sees only its own folder\n"
    "  remove-replication-account ID          remove an account and its FTP login (its\n"
    "                                         folder is moved into the data folder's removed/)\n"
    "  add-dovozo-account ID PASSWORD         the same for a DOVozo account\n"
    "  allow-database DOVOZO_ID DATABASE_ID [--dovozo-database NAME]\n"
    "                                         let that DOVozo account replicate with that id;\n"
    "                                         NAME: a DOVozo database (and so its central\n"
    "                                         database) given to that account; a DOVozo\n"
    "                                         database belongs to one account only\n"
    "  list-sites                             the sites, their status, rule counts, waiting archives,\n"
    "                                         last \"sinhronizuj\" and conflicts lost (TSV with a header)\n"
    "  status                                 per site: IDs, status, waiting archives, last\n"
    "                                         \"sinhronizuj\", conflicts lost (TSV, no header)\n"
    "  conflicts [--since TIME]               the conflict ledger of every central database\n"
    "                                         (TSV with a header), from TIME on (YYYY-MM-DD\n"
    "                                         [HH:MM[:SS]])\n"
    "  ftp-auth                               answer one FTP login for pure-authd (account\n"
    "                                         and password in AUTHD_ACCOUNT, AUTHD_PASSWORD)\n"
    "  --help, -h                             this text (exit 0)\n"
    "  --version                              the version (exit 0)\n"
    "A PASSWORD of \"-\" is read from the first line of standard input (keeps it out of\n"
    "the process list).\n";

// Every diagnostic goes to stderr, prefixed with the program name and converted to the local 8-bit
// encoding.
void err(const QString &text) { std::fprintf(stderr, "ztrephub: %s\n", text.toLocal8Bit().constData()); }

// An argument of exactly "-" means the password is the first line of standard input; any other
// text is the password itself. A trailing CR is dropped so that a CRLF line gives the same
// password as an LF line, and an empty or closed input yields an empty password.
QString passwordArg(const QString &arg) {
    if (arg != QLatin1String("-")) return arg;
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return QString::fromStdString(line);
}

// The same 1 to 100 character bound that the command handlers apply to IDs, counted in UTF-16
// units.
bool badId(const QString &id) { return id.isEmpty() || id.size() > 100; }

// "YYYY-MM-DD", with " HH:MM" or " HH:MM:SS" (or a "T" between); empty when it is none.
QString sinceArg(const QString &text) {
    // Every 'T' becomes a space, so the ISO form with a T separator parses with the same formats.
    // Only the separator is affected, because every other accepted character is a digit, '-' or
    // ':'.
    QString t = text.trimmed();
    t.replace(QLatin1Char('T'), QLatin1Char(' '));
    // The formats are tried from longest to shortest, and each must match the whole text. A bare
    // day gives midnight, so it is output with 00:00:00, and an impossible date such as month 13
    // matches no format.
    for (const char *format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd"}) {
        const QDateTime at = QDateTime::fromString(t, QLatin1String(format));
        if (at.isValid()) return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    // An empty result makes runCli print the usage and exit 2.
    return QString();
}

// The ledger of every central database, read over each tenant's own account.
void printConflicts(const HubConfig &cfg, Catalog &catalog, const QString &since) {
    // The header has one column more than listConflicts returns: dovozo_database is inserted as
    // the second cell of each row below, so the other columns are expected in this order.
    QTextStream out(stdout);
    out << "recorded\tdovozo_database\ttable\tkey\tkind\twinner\treason\tsite\tsite_replicationid\tsite_job"
           "\tsite_row\tother\tother_replicationid\tother_job\tother_applied\tother_row\tfinal_row\n";
    // Tenants are taken in livedatabase order, so the output is grouped and sorted by DOVozo
    // database. A name that tenantOf does not resolve is skipped without a message.
    const DbResult tenants = catalog.db().query(QStringLiteral("SELECT livedatabase FROM central_databases ORDER BY livedatabase"));
    CentralAccounts accounts(cfg);
    for (int i = 0; i < tenants.rowCount(); ++i) {
        const auto tenant = catalog.tenantOf(tenants.text(i, 0));
        if (!tenant) continue;
        // A database without a ledger (no upload since) is not created by looking.
        if (catalog.db()
                .query(QStringLiteral("SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND"
                                      " TABLE_NAME='zt-conflicts'"),
                       {tenant->centralDb})
                .empty())
            continue;
        // The ledger is read over the tenant's own connection, while the existence check above
        // uses the catalog connection's view of information_schema.
        const auto db = accounts.open(*tenant);
        const DbResult r = listConflicts(*db, since);
        for (int row = 0; row < r.rowCount(); ++row) {
            QStringList cells;
            for (int col = 0; col < r.columnCount(); ++col) {
                QString cell = r.text(row, col);
                // Tabs and newlines inside a cell become spaces, so each ledger row stays one TSV
                // line with the header's column count.
                cell.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
                cells << cell;
            }
            cells.insert(1, tenant->livedatabase);
            out << cells.join(QLatin1Char('\t')) << '\n';
        }
    }
}

// The client sends every character outside ASCII as '?'; store what will arrive.
QString asSent(const QString &text, const char *what) {
    // Each UTF-16 unit above 127 becomes '?', so the text keeps its length in units; a badId check
    // done before this call gives the same result after it.
    QString out = text;
    for (QChar &c : out)
        if (c.unicode() > 127) c = QLatin1Char('?');
    // The note is printed only when something was replaced, and the command goes on with the
    // replaced text.
    if (out != text)
        err(QStringLiteral("note: characters outside ASCII in the %1 arrive as '?' and are stored so")
                .arg(QLatin1String(what)));
    return out;
}
}  // namespace

int runCli(const QStringList &argsIn) {
    // Help and version are looked for anywhere in the arguments, before any other check, and need
    // no configuration file.
    if (argsIn.contains(QStringLiteral("--help")) || argsIn.contains(QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argsIn.contains(QStringLiteral("--version"))) {
        std::fprintf(stdout, "ztrephub %s\n", programVersion().toUtf8().constData());
        return 0;
    }
    QStringList args = argsIn;
    QString configPath;
    // Only the first --config is taken. Without a value after it, configPath stays empty and the
    // usage follows.
    const int c = args.indexOf(QStringLiteral("--config"));
    if (c >= 0 && c + 1 < args.size()) {
        configPath = args[c + 1];
        args.remove(c, 2);
    }
    if (configPath.isEmpty() || args.isEmpty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    HubConfig cfg;
    QString error;
    // The configuration is needed by every command below, including ftp-auth and tls-pin.
    if (!loadConfig(configPath, cfg, error)) {
        err(error);
        // pure-authd waits for an answer: a hub that cannot decide refuses the login.
        if (args.first() == QLatin1String("ftp-auth")) std::fputs("auth_ok:-1\nend\n", stdout);
        return 2;
    }
    // The file holds the catalog password: say so when others can read it.
    if (QFileInfo(configPath).permissions() & (QFile::ReadGroup | QFile::ReadOther))
        err(QStringLiteral("warning: %1 is readable by other users; it holds a database password").arg(configPath));
    // Option of conflicts.
    QString since;
    // Since args.first() must be "conflicts", --since has to come after the command word. A
    // missing or unparseable value is a usage error.
    const int si = args.indexOf(QStringLiteral("--since"));
    if (si >= 0) {
        since = si + 1 < args.size() ? sinceArg(args[si + 1]) : QString();
        if (since.isEmpty() || args.first() != QLatin1String("conflicts")) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        args.remove(si, 2);
    }
    // Options of allow-database.
    QString dovozoDatabase;
    // Unlike --since, this option may stand before or after the command word: once it and its
    // value are removed, the command is first again. The value is trimmed before it is checked.
    const int d = args.indexOf(QStringLiteral("--dovozo-database"));
    if (d >= 0) {
        if (d + 1 >= args.size()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        dovozoDatabase = args[d + 1].trimmed();
        args.remove(d, 2);
    }
    // From here, args holds only the positional arguments of the command.
    const QString cmd = args.takeFirst();
    if (d >= 0 && cmd != QLatin1String("allow-database")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // serve, tls-pin and ftp-auth never open the catalog here, and each refuses extra arguments.
    if (cmd == QLatin1String("serve")) {
        if (!args.isEmpty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        Hub hub(cfg);
        return hub.serve();
    }
    if (cmd == QLatin1String("tls-pin")) {
        if (!args.isEmpty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        // An empty pin means no certificate could be read from the configured file, which gives
        // exit 1.
        const QString pin = publicKeyPin(cfg.tls.certificateFile);
        if (pin.isEmpty()) {
            err(QStringLiteral("no certificate in [tls] certificate_file: ") + cfg.tls.certificateFile);
            return 1;
        }
        std::printf("%s\n", pin.toLatin1().constData());
        return 0;
    }
    if (cmd == QLatin1String("ftp-auth")) {
        if (!args.isEmpty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        // runFtpAuth's result is the exit code.
        return runFtpAuth(cfg);
    }
    // The exact number of positional arguments for each catalog command. A name absent from this
    // table is an unknown command.
    struct Arity { const char *name; int n; };
    static const Arity arity[] = {{"init", 0}, {"add-replication-account", 2}, {"remove-replication-account", 1},
                                  {"add-dovozo-account", 2}, {"allow-database", 2}, {"list-sites", 0},
                                  {"status", 0}, {"conflicts", 0}};
    bool known = false;
    // The loop does not stop at a match; the names are distinct, so at most one entry applies.
    for (const Arity &a : arity)
        if (cmd == QLatin1String(a.name)) {
            known = true;
            if (args.size() != a.n) {
                std::fputs(kUsage, stderr);
                return 2;
            }
        }
    if (!known) {
        err(QStringLiteral("unknown command: ") + cmd);
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The catalog is opened and prepared only after the arguments pass, so a usage error touches
    // no database. init has no branch below: opening and preparing the catalog is all it does, and
    // it exits 0.
    Catalog catalog(cfg);
    if (!catalog.openAndPrepare(error)) {
        err(QStringLiteral("catalog database: ") + error);
        return 1;
    }
    // A DbError from any catalog call below ends the command with exit 1. Changes made before the
    // throw stay.
    try {
        if (cmd == QLatin1String("add-replication-account") || cmd == QLatin1String("add-dovozo-account")) {
            // The length is checked before asSent, which keeps the length in units.
            if (badId(args[0])) {
                err(QStringLiteral("an ID has 1 to 100 characters"));
                return 2;
            }
            args[0] = asSent(args[0], "ID");
            const QString password = asSent(passwordArg(args[1]), "password");
            // Hashing is prepared with the same limits from the configuration that hashPassword
            // then uses.
            if (!initPasswordHashing({cfg.hashOpsLimit, cfg.hashMemLimitKiB})) {
                err(QStringLiteral("cannot initialise libsodium"));
                return 1;
            }
            const QString hash = hashPassword(password, {cfg.hashOpsLimit, cfg.hashMemLimitKiB});
            if (hash.isEmpty()) {
                err(QStringLiteral("cannot hash the password"));
                return 1;
            }
            if (cmd == QLatin1String("add-replication-account")) {
                // The account is stored before its folder is made. This is done only in the
                // per-site FTP layout with an FTP home set; if the folder fails, the command exits
                // 1 but the account stays.
                catalog.setReplicationAccount(args[0], hash);
                // The account's folder, for the archives routed to it before its first login.
                QString error;
                if (cfg.ftp.perSite && !cfg.ftpHome.isEmpty() && !dataFolders(cfg).ensureDrop(args[0], error)) {
                    err(QStringLiteral("the account is stored, but its FTP folder is not: ") + error);
                    return 1;
                }
            } else {
                catalog.setDovozoAccount(args[0], hash);
            }
        } else if (cmd == QLatin1String("remove-replication-account")) {
            // The ID is converted as it was when stored, so a name typed with non-ASCII characters
            // finds the account created from it.
            args[0] = asSent(args[0], "ID");
            if (!catalog.removeReplicationAccount(args[0])) {
                err(QStringLiteral("no replication account ") + args[0]);
                return 1;
            }
            QString error;
            // The folder is retired only after the catalog row is gone. Its failure exits 1 while
            // the removal stays.
            if (!retireDrop(dataFolders(cfg), args[0], error)) {
                err(QStringLiteral("the account is removed, but its FTP folder stays: ") + error);
                return 1;
            }
        } else if (cmd == QLatin1String("allow-database")) {
            args[0] = asSent(args[0], "ID");
            // parseDatabaseId yields nothing for a non-numeric id, which is reported together with
            // a bad DOVozo ID.
            const auto id = parseDatabaseId(args[1]);
            if (badId(args[0]) || !id) {
                err(QStringLiteral("allow-database needs a DOVozo ID and a numeric database id"));
                return 2;
            }
            // The name is checked before any catalog change, so a bad name leaves nothing allowed.
            // The limit of 64 is MySQL's maximum identifier length, and it applies to the central
            // name with its prefix.
            if (d >= 0 && (!isPlainIdentifier(dovozoDatabase) ||
                           centralDatabaseName(cfg, dovozoDatabase).size() > 64)) {
                err(QStringLiteral("a DOVozo database name is made of A-Z, a-z, 0-9, _ and $ and fits the"
                                   " central prefix within 64 characters"));
                return 2;
            }
            // The allowance is stored first. If the DOVozo database already belongs to another
            // account, the command exits 1 and the allowance remains.
            catalog.allowDatabase(args[0], *id);
            if (d >= 0 && !catalog.assignDovozoDatabase(args[0], dovozoDatabase)) {
                err(QStringLiteral("DOVozo database %1 belongs to another DOVozo account").arg(dovozoDatabase));
                return 1;
            }
        } else if (cmd == QLatin1String("list-sites")) {
            // Catalog rows and DataStore status rows are matched by their first four columns,
            // joined with QChar(0). This keeps, for example, IDs "a","bc" and "ab","c" apart.
            const DbResult r = catalog.listSites();
            // Waiting archives and last "sinhronizuj" of each site, by its four IDs.
            const DbResult data = DataStore(catalog.db()).status();
            QMap<QString, QString> dataOf;
            // Status columns 5, 6 and 7 give waiting archives, last sync and conflicts lost;
            // column 4 is not used here.
            for (int i = 0; i < data.rowCount(); ++i)
                dataOf[QStringList{data.text(i, 0), data.text(i, 1), data.text(i, 2), data.text(i, 3)}.join(QChar(0))] =
                    data.text(i, 5) + QLatin1Char('\t') + data.text(i, 6) + QLatin1Char('\t') + data.text(i, 7);
            QTextStream out(stdout);
            out << "ztliveid\treplicationid\tdatabaseid\tlivedatabase\tmydatabase\tstatus\tbuild\trules\tstructures"
                   "\twaiting\tlast_sync\tconflicts\n";
            for (int i = 0; i < r.rowCount(); ++i) {
                QStringList cells;
                for (int j = 0; j < r.columnCount(); ++j) cells << r.text(i, j);
                const QString key = QStringList{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3)}.join(QChar(0));
                // A site without a status row gets 0 waiting archives, no last sync and 0
                // conflicts.
                cells << dataOf.value(key, QStringLiteral("0\t\t0"));
                out << cells.join(QLatin1Char('\t')) << '\n';
            }
        } else if (cmd == QLatin1String("conflicts")) {
            // since is empty unless --since was given and parsed.
            printConflicts(cfg, catalog, since);
        } else if (cmd == QLatin1String("status")) {
            // The status rows are printed as they come, with no header and no escaping of tabs in
            // their cells.
            const DbResult r = DataStore(catalog.db()).status();
            QTextStream out(stdout);
            for (int i = 0; i < r.rowCount(); ++i) {
                QStringList cells;
                for (int j = 0; j < r.columnCount(); ++j) cells << r.text(i, j);
                out << cells.join(QLatin1Char('\t')) << '\n';
            }
        }
    } catch (const DbError &e) {
        err(QStringLiteral("database error: ") + e.message());
        return 1;
    }
    return 0;
}

}  // namespace zt::hub
