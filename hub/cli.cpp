#include "hub/cli.h"

#include "hub/catalog.h"
#include "hub/config.h"
#include "hub/datastore.h"
#include "hub/passwords.h"
#include "hub/server.h"
#include "app/version.h"

#include <QFileInfo>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

namespace zt::hub {

namespace {
const char kUsage[] =
    "usage: ztrephub --config FILE COMMAND [ARGS]\n"
    "commands:\n"
    "  serve                                  listen on the command ports until SIGINT/SIGTERM\n"
    "  init                                   create the catalog database and its tables\n"
    "  add-replication-account ID PASSWORD    add an account or set its password\n"
    "  add-dovozo-account ID PASSWORD         the same for a DOVozo account\n"
    "  allow-database DOVOZO_ID DATABASE_ID [--dovozo-database NAME]\n"
    "                                         let that DOVozo account replicate with that id;\n"
    "                                         NAME: a DOVozo database (and so its central\n"
    "                                         database) given to that account; a DOVozo\n"
    "                                         database belongs to one account only\n"
    "  list-sites                             the sites, their status, rule counts, waiting archives\n"
    "                                         and last \"sinhronizuj\" (TSV with a header)\n"
    "  status                                 per site: IDs, status, waiting archives, last\n"
    "                                         \"sinhronizuj\" (TSV, no header, for scripts)\n"
    "  --help, -h                             this text (exit 0)\n"
    "  --version                              the version (exit 0)\n"
    "A PASSWORD of \"-\" is read from the first line of standard input (keeps it out of\n"
    "the process list).\n";

void err(const QString &text) { std::fprintf(stderr, "ztrephub: %s\n", text.toLocal8Bit().constData()); }

QString passwordArg(const QString &arg) {
    if (arg != QLatin1String("-")) return arg;
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return QString::fromStdString(line);
}

bool badId(const QString &id) { return id.isEmpty() || id.size() > 100; }

// The client sends every character outside ASCII as '?'; store what will arrive.
QString asSent(const QString &text, const char *what) {
    QString out = text;
    for (QChar &c : out)
        if (c.unicode() > 127) c = QLatin1Char('?');
    if (out != text)
        err(QStringLiteral("note: characters outside ASCII in the %1 arrive as '?' and are stored so")
                .arg(QLatin1String(what)));
    return out;
}
}  // namespace

int runCli(const QStringList &argsIn) {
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
    if (!loadConfig(configPath, cfg, error)) {
        err(error);
        return 2;
    }
    // The file holds the catalog password: say so when others can read it.
    if (QFileInfo(configPath).permissions() & (QFile::ReadGroup | QFile::ReadOther))
        err(QStringLiteral("warning: %1 is readable by other users; it holds a database password").arg(configPath));
    // Options of allow-database.
    QString dovozoDatabase;
    const int d = args.indexOf(QStringLiteral("--dovozo-database"));
    if (d >= 0) {
        if (d + 1 >= args.size()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        dovozoDatabase = args[d + 1].trimmed();
        args.remove(d, 2);
    }
    const QString cmd = args.takeFirst();
    if (d >= 0 && cmd != QLatin1String("allow-database")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (cmd == QLatin1String("serve")) {
        if (!args.isEmpty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        Hub hub(cfg);
        return hub.serve();
    }
    struct Arity { const char *name; int n; };
    static const Arity arity[] = {{"init", 0}, {"add-replication-account", 2}, {"add-dovozo-account", 2},
                                  {"allow-database", 2}, {"list-sites", 0}, {"status", 0}};
    bool known = false;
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
    Catalog catalog(cfg);
    if (!catalog.openAndPrepare(error)) {
        err(QStringLiteral("catalog database: ") + error);
        return 1;
    }
    try {
        if (cmd == QLatin1String("add-replication-account") || cmd == QLatin1String("add-dovozo-account")) {
            if (badId(args[0])) {
                err(QStringLiteral("an ID has 1 to 100 characters"));
                return 2;
            }
            args[0] = asSent(args[0], "ID");
            const QString password = asSent(passwordArg(args[1]), "password");
            if (!initPasswordHashing({cfg.hashOpsLimit, cfg.hashMemLimitKiB})) {
                err(QStringLiteral("cannot initialise libsodium"));
                return 1;
            }
            const QString hash = hashPassword(password, {cfg.hashOpsLimit, cfg.hashMemLimitKiB});
            if (hash.isEmpty()) {
                err(QStringLiteral("cannot hash the password"));
                return 1;
            }
            if (cmd == QLatin1String("add-replication-account")) catalog.setReplicationAccount(args[0], hash);
            else catalog.setDovozoAccount(args[0], hash);
        } else if (cmd == QLatin1String("allow-database")) {
            args[0] = asSent(args[0], "ID");
            const auto id = parseDatabaseId(args[1]);
            if (badId(args[0]) || !id) {
                err(QStringLiteral("allow-database needs a DOVozo ID and a numeric database id"));
                return 2;
            }
            if (d >= 0 && (!isPlainIdentifier(dovozoDatabase) ||
                           centralDatabaseName(cfg, dovozoDatabase).size() > 64)) {
                err(QStringLiteral("a DOVozo database name is made of A-Z, a-z, 0-9, _ and $ and fits the"
                                   " central prefix within 64 characters"));
                return 2;
            }
            catalog.allowDatabase(args[0], *id);
            if (d >= 0 && !catalog.assignDovozoDatabase(args[0], dovozoDatabase)) {
                err(QStringLiteral("DOVozo database %1 belongs to another DOVozo account").arg(dovozoDatabase));
                return 1;
            }
        } else if (cmd == QLatin1String("list-sites")) {
            const DbResult r = catalog.listSites();
            // Waiting archives and last "sinhronizuj" of each site, by its four IDs.
            const DbResult data = DataStore(catalog.db()).status();
            QMap<QString, QString> dataOf;
            for (int i = 0; i < data.rowCount(); ++i)
                dataOf[QStringList{data.text(i, 0), data.text(i, 1), data.text(i, 2), data.text(i, 3)}.join(QChar(0))] =
                    data.text(i, 5) + QLatin1Char('\t') + data.text(i, 6);
            QTextStream out(stdout);
            out << "ztliveid\treplicationid\tdatabaseid\tlivedatabase\tmydatabase\tstatus\tbuild\trules\tstructures"
                   "\twaiting\tlast_sync\n";
            for (int i = 0; i < r.rowCount(); ++i) {
                QStringList cells;
                for (int j = 0; j < r.columnCount(); ++j) cells << r.text(i, j);
                const QString key = QStringList{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3)}.join(QChar(0));
                cells << dataOf.value(key, QStringLiteral("0\t"));
                out << cells.join(QLatin1Char('\t')) << '\n';
            }
        } else if (cmd == QLatin1String("status")) {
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
