// The command table of the hub and the handlers of the account, id, rule, structure
// and status commands.
#include "hub/datacommands.h"
#include "hub/passwords.h"
#include "hub/server.h"
#include "hub/sqlguard.h"

namespace zt::hub {

namespace {

constexpr int kMaxIdLength = 100;

bool validId(const QString &s) { return !s.isEmpty() && s.size() <= kMaxIdLength; }

QString repKey(const Request &r, const QString &replicationid) {
    return QStringLiteral("R\x1f") + r.peer + QLatin1Char('\x1f') + replicationid;
}
QString liveKey(const Request &r, const QString &ztliveid, quint32 databaseid) {
    return QStringLiteral("L\x1f") + r.peer + QLatin1Char('\x1f') + ztliveid + QLatin1Char('\x1f') +
           QString::number(databaseid);
}

// The requests that carry no password are served only for a replication account and
// a DOVozo account that passed their checks from the same address lately, as the
// client always runs both checks before them.
bool recentlyChecked(Request &r, const QString &ztliveid, const QString &replicationid, quint32 databaseid) {
    const int window = r.hub.config().loginWindowSec;
    if (window == 0) return true;
    return r.hub.logins().recent(repKey(r, replicationid), window) &&
           r.hub.logins().recent(liveKey(r, ztliveid, databaseid), window);
}

void checkConnection(Request &r) {
    r.reply(QStringLiteral("OK"));
    r.outcome = QStringLiteral("OK");
}

void checkReplicationUser(Request &r) {
    const QString &id = r.args[0];
    r.logIds = QStringLiteral("replicationid=") + id;
    if (r.hub.config().forceBusy || r.hub.openRequests() > r.hub.config().busyThreshold) {
        r.reply(QStringLiteral("SS"));
        r.outcome = QStringLiteral("SS busy");
        return;
    }
    const QString hash = validId(id) ? r.catalog().replicationHash(id) : QString();
    if (r.hub.checkPassword(r.args[1], hash)) {
        r.hub.logins().note(repKey(r, id));
        r.reply(QStringLiteral("OK"));
        r.outcome = QStringLiteral("OK");
    } else {
        r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR wrong ID or password");
    }
}

void checkDovozoUser(Request &r) {
    const QString &id = r.args[0];
    r.logIds = QStringLiteral("ztliveid=%1 databaseid=%2").arg(id, r.args[2]);
    const auto dbid = parseDatabaseId(r.args[2]);
    if (!dbid) {
        r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR database id is not a number");
        return;
    }
    const QString hash = validId(id) ? r.catalog().dovozoHash(id) : QString();
    if (!r.hub.checkPassword(r.args[1], hash)) {
        r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR wrong ID or password");
    } else if (!r.catalog().isAllowed(id, *dbid)) {
        r.reply(QStringLiteral("XX"));
        r.outcome = QStringLiteral("XX database id not allowed");
    } else {
        r.hub.logins().note(liveKey(r, id, *dbid));
        r.reply(QStringLiteral("OK"));
        r.outcome = QStringLiteral("OK");
    }
}

void createDatabaseId(Request &r) {
    const quint32 id = r.catalog().newDatabaseId(r.peer);
    r.reply(QString::number(id));
    r.reply(QStringLiteral("OK"));
    r.outcome = QStringLiteral("OK id ") + QString::number(id);
}

// Arguments shared by "obrisitbltables" and "stopstatus": DOVozo ID, replication ID,
// database id, local database. Empty when they are usable, else why not.
QString localDatabaseRequest(Request &r, quint32 &dbid) {
    r.logIds = QStringLiteral("ztliveid=%1 replicationid=%2 databaseid=%3 mydatabase=%4")
                   .arg(r.args[0], r.args[1], r.args[2], r.args[3]);
    const auto id = parseDatabaseId(r.args[2]);
    if (!id || !validId(r.args[0]) || !validId(r.args[1]) || !isPlainIdentifier(r.args[3]))
        return QStringLiteral("malformed request");
    dbid = *id;
    if (!recentlyChecked(r, r.args[0], r.args[1], dbid)) return QStringLiteral("accounts not checked first");
    return QString();
}

// The requests that name a site's local database answer "OK" once `change` ran.
template <class Change>
void changeLocalDatabase(Request &r, Change change) {
    quint32 dbid = 0;
    const QString problem = localDatabaseRequest(r, dbid);
    if (!problem.isEmpty()) {
        r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR ") + problem;
        return;
    }
    change(dbid);
    r.reply(QStringLiteral("OK"));
    r.outcome = QStringLiteral("OK");
}

void deleteRules(Request &r) {
    changeLocalDatabase(r, [&](quint32 dbid) { r.catalog().clearRules(r.args[0], r.args[1], dbid, r.args[3]); });
}

void stopStatus(Request &r) {
    changeLocalDatabase(r, [&](quint32 dbid) { r.catalog().markTablesStopped(r.args[0], r.args[1], dbid, r.args[3]); });
}

// Arguments shared by the commands that name the DOVozo database: DOVozo ID,
// database id, DOVozo database, replication ID.
QString siteRequest(Request &r, SiteKey &key) {
    r.logIds = QStringLiteral("ztliveid=%1 databaseid=%2 livedatabase=%3 replicationid=%4")
                   .arg(r.args[0], r.args[1], r.args[2], r.args[3]);
    const auto id = parseDatabaseId(r.args[1]);
    if (!id || !validId(r.args[0]) || !validId(r.args[3]) || !isPlainIdentifier(r.args[2]))
        return QStringLiteral("malformed request");
    key = SiteKey{r.args[0], r.args[3], *id, r.args[2]};
    if (!recentlyChecked(r, key.ztliveid, key.replicationid, key.databaseid))
        return QStringLiteral("accounts not checked first");
    return QString();
}

void updateRules(Request &r) {
    SiteKey key;
    QString problem = siteRequest(r, key);
    std::optional<QString> text;
    RuleParse rules;
    if (problem.isEmpty()) {
        text = decodeUtf16Le(r.payload);
        if (!text) problem = QStringLiteral("payload is not UTF-16 (odd length)");
    }
    if (problem.isEmpty()) {
        rules = parseRules(*text);
        if (!rules.ok()) problem = QStringLiteral("rules do not parse: ") + rules.error;
    }
    if (problem.isEmpty())
        for (const RuleRow &rule : rules.rules) {
            // The payload may carry only this site's rules. Request lines are 7-bit,
            // so compare the payload's IDs as they would travel in a line.
            const bool same = asciiLine(rule.ztliveid) == asciiLine(key.ztliveid) &&
                              asciiLine(rule.replicationid) == asciiLine(key.replicationid) &&
                              rule.databaseid == key.databaseid &&
                              asciiLine(rule.livedatabase) == asciiLine(key.livedatabase);
            if (!same) {
                problem = QStringLiteral("a rule names another site");
                break;
            }
        }
    if (!problem.isEmpty()) {
        r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR ") + problem;
        return;
    }
    r.catalog().replaceRules(key, rules.rules);
    r.reply(QStringLiteral("OK"));
    r.outcome = QStringLiteral("OK %1 rules").arg(rules.rules.size());
}

void createCentralTables(Request &r) {
    SiteKey key;
    QString problem = siteRequest(r, key);
    const QString &build = r.args[5];
    const HubConfig &cfg = r.hub.config();
    const QString central = centralDatabaseName(cfg, key.livedatabase);
    if (problem.isEmpty() && central.size() > 64) problem = QStringLiteral("DOVozo database name too long");
    if (problem.isEmpty() && build.size() > 32) problem = QStringLiteral("build number too long");
    std::optional<QString> text;
    if (problem.isEmpty()) {
        text = decodeUtf16Le(r.payload);
        if (!text) problem = QStringLiteral("payload is not UTF-16 (odd length)");
    }
    StructureParse structures;
    if (problem.isEmpty()) {
        structures = parseStructures(*text);
        if (!structures.ok()) problem = QStringLiteral("structures do not parse: ") + structures.error;
    }
    if (!problem.isEmpty()) {
        r.reply(QStringLiteral("## Greska: zahtev nije prihvacen (%1) !").arg(problem));
        r.reply(QStringLiteral("####"));
        r.outcome = QStringLiteral("refused: ") + problem;
        return;
    }
    // All or nothing: one refused statement and none runs.
    int refused = 0;
    for (const StructureRow &t : structures.tables) {
        const QString why = checkCreateTable(t.sqlcommand, t.tablename);
        if (!why.isEmpty()) {
            r.reply(QStringLiteral("## Tabela %1 odbijena: %2").arg(t.tablename, why));
            ++refused;
        }
    }
    if (refused) {
        r.reply(QStringLiteral("## Greska: strukture nisu prihvacene !"));
        r.reply(QStringLiteral("####"));
        r.outcome = QStringLiteral("refused %1 statements").arg(refused);
        return;
    }
    r.reply(QStringLiteral("## Kreiranje centralne baze %1 ...").arg(central));
    Connection db;
    db.params() = cfg.catalog;
    db.params().database.clear();
    db.params().user = cfg.centralUser;
    db.params().password = r.hub.centralPassword();
    int created = 0, failed = 0;
    try {
        if (!db.open()) throw DbError(db.lastErrorCode(), db.lastErrorText());
        // The guard reads strings with backslash escapes; the session must too.
        db.exec(QStringLiteral("SET SESSION sql_mode=REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '')"));
        db.exec(QStringLiteral("CREATE DATABASE IF NOT EXISTS ") + quoteName(central));
        db.selectDatabase(central);
        for (const StructureRow &t : structures.tables) {
            const bool exists = !db.query(QStringLiteral("SELECT 1 FROM information_schema.TABLES"
                                                         " WHERE TABLE_SCHEMA=? AND TABLE_NAME=?"),
                                          {central, t.tablename})
                                     .empty();
            if (exists) {
                r.reply(QStringLiteral("## Tabela %1 vec postoji.").arg(t.tablename));
                continue;
            }
            try {
                db.exec(t.sqlcommand);
                r.reply(QStringLiteral("## Tabela %1 kreirana.").arg(t.tablename));
                ++created;
            } catch (const DbError &e) {
                r.reply(QStringLiteral("## Greska prilikom kreiranja tabele %1: %2").arg(t.tablename, e.message()));
                ++failed;
            }
        }
    } catch (const DbError &e) {
        r.hub.log(QStringLiteral("central database %1: %2").arg(central, e.message()));
        r.reply(QStringLiteral("## Greska: centralna baza nije dostupna !"));
        r.reply(QStringLiteral("####"));
        r.outcome = QStringLiteral("central database error");
        return;
    }
    r.catalog().storeStructures(key, build, structures.tables);
    r.reply(QStringLiteral("## Strukture tabela upisane (%1).").arg(structures.tables.size()));
    r.reply(QStringLiteral("####"));
    r.outcome = QStringLiteral("%1 tables, %2 created, %3 failed").arg(structures.tables.size()).arg(created).arg(failed);
}

void stopReplication(Request &r) {
    SiteKey key;
    const QString problem = siteRequest(r, key);
    if (!problem.isEmpty()) {
        r.reply(QStringLiteral("# Greska: zahtev nije prihvacen !"));
        r.outcome = QStringLiteral("refused: ") + problem;
        return;
    }
    if (r.catalog().stopSite(key)) {
        r.reply(QStringLiteral("# Replikacija baze %1 zaustavljena na serveru.").arg(key.livedatabase));
        r.outcome = QStringLiteral("stopped");
    } else {
        r.reply(QStringLiteral("# Baza %1 nije registrovana na serveru.").arg(key.livedatabase));
        r.outcome = QStringLiteral("no such site");
    }
}

}  // namespace

bool checkSitePasswords(Request &r, const SiteKey &site, const QString &dovozoPassword,
                        const QString &replicationPassword) {
    if (!validId(site.ztliveid) || !validId(site.replicationid)) return false;
    const bool rep = r.hub.checkPassword(replicationPassword, r.catalog().replicationHash(site.replicationid));
    const bool live = r.hub.checkPassword(dovozoPassword, r.catalog().dovozoHash(site.ztliveid));
    if (!rep || !live || !r.catalog().isAllowed(site.ztliveid, site.databaseid)) return false;
    r.hub.logins().note(repKey(r, site.replicationid));
    r.hub.logins().note(liveKey(r, site.ztliveid, site.databaseid));
    return true;
}

bool siteRecentlyChecked(Request &r, const SiteKey &site) {
    return recentlyChecked(r, site.ztliveid, site.replicationid, site.databaseid);
}

const QVector<CommandSpec> &commandTable() {
    static const QVector<CommandSpec> table{
        {"checkconnection", 0, -1, {QStringLiteral("ERR")}, checkConnection},
        {"checkreppuser", 2, -1, {QStringLiteral("ERR")}, checkReplicationUser},
        {"newcheckztliveuser", 3, -1, {QStringLiteral("ERR")}, checkDovozoUser},
        {"createdatabaseid", 0, -1, {QStringLiteral("0"), QStringLiteral("ERR")}, createDatabaseId},
        {"obrisitbltables", 4, -1, {QStringLiteral("ERR")}, deleteRules},
        {"stopstatus", 4, -1, {QStringLiteral("ERR")}, stopStatus},
        {"updatetbltables", 6, 4, {QStringLiteral("ERR")}, updateRules},
        {"kreiraj_bazu_i_trigere", 6, 4,
         {QStringLiteral("## Greska: zahtev nije prihvacen !"), QStringLiteral("####")}, createCentralTables},
        {"sinhronizuj", 6, -1, {QStringLiteral("## Greska na serveru !"), QStringLiteral("####")}, synchronize},
        {"getmyfilenames", 6, -1, {QStringLiteral("## Greska na serveru !"), QStringLiteral("####")}, listMyFiles},
        {"delfile", 1, -1, {QStringLiteral("ERR")}, deleteFile},
        {"inprijem", 4, -1, {QStringLiteral("ERR")}, initialReceive},
        {"stop_replication", 4, -1, {QStringLiteral("# Greska prilikom zaustavljanja replikacije na serveru !")},
         stopReplication},
    };
    return table;
}

}  // namespace zt::hub
