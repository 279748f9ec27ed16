// The command table of the hub and the handlers of the account, id, rule, structure
// and status commands.
#include "hub/datacommands.h"
#include "hub/passwords.h"
#include "hub/server.h"
#include "hub/structure.h"

namespace zt::hub {

namespace {

// Upper bound on the length of DOVozo and replication IDs; it is also the bound that ztrephub's
// command line enforces.
constexpr int kMaxIdLength = 100;

bool validId(const QString &s) { return !s.isEmpty() && s.size() <= kMaxIdLength; }

// Takes no arguments and always answers OK.
void checkConnection(Request &r) {
    r.reply(QStringLiteral("OK"));
    r.outcome = QStringLiteral("OK");
}

// Replies "OK" or "ERR", or "SS" when busy; in the token form a line with the account's token
// follows "OK".
void checkReplicationUser(Request &r) {
    const QString &id = r.args[0];
    r.logIds = QStringLiteral("replicationid=") + id;
    // The busy check comes before any password work: with forceBusy set, or more open requests
    // than busyThreshold, the peer gets "SS" and no hash is looked up.
    if (r.hub.config().forceBusy || r.hub.openRequests() > r.hub.config().busyThreshold) {
        r.reply(QStringLiteral("SS"));
        r.outcome = QStringLiteral("SS busy");
        return;
    }
    // An invalid ID is never looked up; its password is checked against an empty hash.
    const QString hash = validId(id) ? r.catalog().replicationHash(id) : QString();
    if (r.hub.checkPassword(r.args[1], hash)) {
        noteReplicationChecked(r, id);
        r.reply(QStringLiteral("OK"));
        // The token form: the account's token follows (a peer of the original lines
        // reads one line).
        if (r.auth.wrapped) r.reply(replicationToken(r, id));
        r.outcome = QStringLiteral("OK");
    } else {
        r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR wrong ID or password");
    }
}

// The checks run in a fixed order with distinct answers: a non-numeric database id gives ERR, then
// a wrong ID or password gives ERR, then a database id not allowed for the account gives XX. Only
// a request passing all three is noted as checked and answered OK.
void checkDovozoUser(Request &r) {
    const QString &id = r.args[0];
    // logIds is set before any check, so refused requests are logged with the IDs as sent.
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
        noteSiteChecked(r, id, *dbid);
        r.reply(QStringLiteral("OK"));
        if (r.auth.wrapped) {
            const QString token = siteToken(r, id, *dbid);
            // A token of "-" still gets the reply OK. The outcome then carries r.auth.problem so
            // the log shows why no token was given.
            r.reply(token);
            r.outcome = token == QLatin1String("-") ? QStringLiteral("OK, no token: ") + r.auth.problem
                                                   : QStringLiteral("OK");
        } else {
            r.outcome = QStringLiteral("OK");
        }
    }
}

void createDatabaseId(Request &r) {
    // The limit is per peer address, at databaseIdsPerMinute. A refusal keeps the two-line shape
    // of a success, "0" then "ERR", which matches this command's error lines in the table.
    if (!r.hub.databaseIdRate().allow(r.peer, r.hub.config().databaseIdsPerMinute)) {
        r.reply(QStringLiteral("0"));
        r.reply(QStringLiteral("ERR"));
        r.outcome = QStringLiteral("ERR too many database ids asked for from this address");
        return;
    }
    // The new id is made with the peer address.
    const quint32 id = r.catalog().newDatabaseId(r.peer);
    r.reply(QString::number(id));
    r.reply(QStringLiteral("OK"));
    r.outcome = QStringLiteral("OK id ") + QString::number(id);
}

// Arguments shared by "obrisitbltables" and "stopstatus": DOVozo ID, replication ID,
// database id, local database. Empty when they are usable, else why not.
QString localDatabaseRequest(Request &r, quint32 &dbid) {
    // Args: DOVozo ID, replication ID, database id, local database. logIds is set first, so
    // malformed requests are logged too.
    r.logIds = QStringLiteral("ztliveid=%1 replicationid=%2 databaseid=%3 mydatabase=%4")
                   .arg(r.args[0], r.args[1], r.args[2], r.args[3]);
    // The local database must be a plain identifier, and a database id of 0 passes here, unlike in
    // siteRequest. dbid is written only for a well-formed request, and siteMayAct's answer, empty
    // or a reason, is returned as it stands.
    const auto id = parseDatabaseId(r.args[2]);
    if (!id || !validId(r.args[0]) || !validId(r.args[1]) || !isPlainIdentifier(r.args[3]))
        return QStringLiteral("malformed request");
    dbid = *id;
    return siteMayAct(r, r.args[0], r.args[1], dbid);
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
    // change runs only after every check passed, and "OK" is sent after it returns.
    change(dbid);
    r.reply(QStringLiteral("OK"));
    r.outcome = QStringLiteral("OK");
}

void deleteRules(Request &r) {
    // obrisitbltables clears the rules stored for that site's local database.
    changeLocalDatabase(r, [&](quint32 dbid) { r.catalog().clearRules(r.args[0], r.args[1], dbid, r.args[3]); });
}

void stopStatus(Request &r) {
    // stopstatus marks that local database's tables as stopped.
    changeLocalDatabase(r, [&](quint32 dbid) { r.catalog().markTablesStopped(r.args[0], r.args[1], dbid, r.args[3]); });
}

// Arguments shared by the commands that name the DOVozo database: DOVozo ID,
// database id, DOVozo database, replication ID. The DOVozo database must belong to
// the DOVozo account that asks. Empty when the request may go on, else why not.
QString siteRequest(Request &r) {
    // The client sends the field as it stands: blanks around the name are not part of it.
    const QString livedatabase = r.args[2].trimmed();
    // The trimmed name is logged and used from here on, so blanks around it never reach the key or
    // the tenant lookup.
    r.logIds = QStringLiteral("ztliveid=%1 databaseid=%2 livedatabase=%3 replicationid=%4")
                   .arg(r.args[0], r.args[1], livedatabase, r.args[3]);
    const auto id = parseDatabaseId(r.args[1]);
    // Database id 0 is refused.
    if (!id || *id == 0 || !validId(r.args[0]) || !validId(r.args[3]) || !isPlainIdentifier(livedatabase))
        return QStringLiteral("malformed request");
    // r.site is filled as soon as the format is valid, before the account checks, and handlers
    // read it afterwards.
    r.site = SiteKey{r.args[0], r.args[3], *id, livedatabase};
    // The central database name made from it must fit MySQL's 64-character identifier limit.
    if (centralDatabaseName(r.hub.config(), livedatabase).size() > 64)
        return QStringLiteral("DOVozo database name too long");
    const QString unbound = siteMayAct(r, r.site.ztliveid, r.site.replicationid, r.site.databaseid);
    if (!unbound.isEmpty()) return unbound;
    // The tenant must exist and belong to the DOVozo ID that asks. On success, r.tenant is what
    // createCentralTables dereferences without a check.
    r.tenant = r.catalog().tenantOf(livedatabase);
    if (!r.tenant || r.tenant->ztliveid != r.site.ztliveid)
        return QStringLiteral("DOVozo database not assigned to this DOVozo account");
    return QString();
}

// Runs after siteRequest has filled r.site. Decoding, parsing and the check that every rule names
// this site must all pass; any failure answers ERR and leaves the stored rules untouched.
void updateRules(Request &r) {
    const SiteKey &key = r.site;
    QString problem;
    RuleParse rules;
    const std::optional<QString> text = decodeUtf16Le(r.payload);
    if (!text) problem = QStringLiteral("payload is not UTF-16 (odd length)");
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
                              asciiLine(rule.livedatabase.trimmed()) == asciiLine(key.livedatabase);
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
    // The rules of the site are replaced in one call; an empty list passes the loop above.
    r.catalog().replaceRules(key, rules.rules);
    r.reply(QStringLiteral("OK"));
    r.outcome = QStringLiteral("OK %1 rules").arg(rules.rules.size());
}

// Logs what the site is not told: the server's own texts.
void logDetail(Request &r, const QString &table, const StructureResult &s) {
    // The site gets only s.reason. The detail goes to the hub's log, and only when there is one.
    if (!s.detail.isEmpty())
        r.hub.log(QStringLiteral("peer=%1 %2 table %3: %4 (%5)").arg(r.peer, r.logIds, table, s.reason, s.detail));
}

void createCentralTables(Request &r) {
    const SiteKey &key = r.site;
    const Tenant &tenant = *r.tenant;
    const QString &build = r.args[5];
    QString problem;
    // A build longer than 32 characters is refused before the payload is even decoded.
    if (build.size() > 32) problem = QStringLiteral("build number too long");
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
        // Every refusal ends with the "####" line that closes this command's reply, matching its
        // error lines in the table.
        r.reply(QStringLiteral("## Greska: zahtev nije prihvacen !"));
        r.reply(QStringLiteral("####"));
        r.outcome = QStringLiteral("refused: ") + problem;
        return;
    }
    // All or nothing: every text is tried first; one refused and none is applied.
    QVector<StructureResult> checked;
    int refused = 0;
    for (const StructureRow &t : structures.tables) {
        // The deadline is checked before each structure. If it has passed, nothing has been
        // applied yet, and the outcome records how many structures were checked.
        if (r.ch.pastDeadline()) {
            r.reply(QStringLiteral("## Greska: vreme za proveru struktura je isteklo !"));
            r.reply(QStringLiteral("####"));
            r.outcome = QStringLiteral("refused: deadline passed after %1 of %2 structures")
                            .arg(checked.size()).arg(structures.tables.size());
            return;
        }
        // The loop goes on after a refusal, so the site is told every refused table at once and
        // not just the first.
        checked.append(checkStructure(r.hub, t.tablename, t.sqlcommand));
        if (!checked.last().ok()) {
            r.reply(QStringLiteral("## Tabela %1 odbijena: %2").arg(t.tablename, checked.last().reason));
            logDetail(r, t.tablename, checked.last());
            ++refused;
        }
    }
    if (refused) {
        r.reply(QStringLiteral("## Greska: strukture nisu prihvacene !"));
        r.reply(QStringLiteral("####"));
        r.outcome = QStringLiteral("refused %1 statements").arg(refused);
        return;
    }
    r.reply(QStringLiteral("## Kreiranje centralne baze %1 ...").arg(tenant.centralDb));
    int created = 0, widened = 0, failed = 0;
    QVector<StructureRow> stored;
    for (int i = 0; i < structures.tables.size(); ++i) {
        const QString &name = structures.tables[i].tablename;
        // checked[i] belongs to structures.tables[i], because the loop above appended exactly one
        // result per table.
        const StructureResult s = applyCanonical(r.hub, tenant, name, checked[i]);
        logDetail(r, name, s);
        switch (s.kind) {
        case StructureResult::Created:
            r.reply(QStringLiteral("## Tabela %1 kreirana.").arg(name));
            ++created;
            break;
        case StructureResult::Widened:
            r.reply(QStringLiteral("## Tabela %1 prosirena: %2.").arg(name, s.addedColumns.join(QStringLiteral(", "))));
            ++widened;
            break;
        case StructureResult::Unchanged:
            r.reply(QStringLiteral("## Tabela %1 vec postoji.").arg(name));
            break;
        // A table that failed is counted and skipped by continue, so it is not stored below.
        default:
            r.reply(QStringLiteral("## Greska prilikom kreiranja tabele %1: %2 !").arg(name, s.reason));
            ++failed;
            continue;
        }
        stored.append({name, s.canonical});
    }
    // Created, widened and unchanged tables are stored with their canonical text under this build,
    // even when others failed. The reply then still ends with "####".
    r.catalog().storeStructures(key, build, stored);
    r.reply(QStringLiteral("## Strukture tabela upisane (%1).").arg(stored.size()));
    r.reply(QStringLiteral("####"));
    r.outcome = QStringLiteral("%1 tables, %2 created, %3 widened, %4 failed")
                    .arg(structures.tables.size()).arg(created).arg(widened).arg(failed);
}

void stopReplication(Request &r) {
    // siteRequest is called here because the table entry names no pre-check; key is read only
    // after the problem check.
    const QString problem = siteRequest(r);
    const SiteKey &key = r.site;
    if (!problem.isEmpty()) {
        r.reply(QStringLiteral("# Greska: zahtev nije prihvacen !"));
        r.outcome = QStringLiteral("refused: ") + problem;
        return;
    }
    // A false result means no such site is registered, which gets its own reply and outcome.
    if (r.catalog().stopSite(key)) {
        r.reply(QStringLiteral("# Replikacija baze %1 zaustavljena na serveru.").arg(key.livedatabase));
        r.outcome = QStringLiteral("stopped");
    } else {
        r.reply(QStringLiteral("# Baza %1 nije registrovana na serveru.").arg(key.livedatabase));
        r.outcome = QStringLiteral("no such site");
    }
}

}  // namespace

// Both hashes are looked up and both passwords checked before the results are combined; invalid
// IDs return false with no lookup. The account and the site are noted as checked only when both
// passwords match and the database id is allowed.
bool checkSitePasswords(Request &r, const SiteKey &site, const QString &dovozoPassword,
                        const QString &replicationPassword) {
    if (!validId(site.ztliveid) || !validId(site.replicationid)) return false;
    const bool rep = r.hub.checkPassword(replicationPassword, r.catalog().replicationHash(site.replicationid));
    const bool live = r.hub.checkPassword(dovozoPassword, r.catalog().dovozoHash(site.ztliveid));
    if (!rep || !live || !r.catalog().isAllowed(site.ztliveid, site.databaseid)) return false;
    noteReplicationChecked(r, site.replicationid);
    noteSiteChecked(r, site.ztliveid, site.databaseid);
    return true;
}

// Each entry gives the command name, its argument count, a further count (4 for the two commands
// with a pre-check), the error lines, the handler, its deadline and, for two commands, siteRequest
// as a pre-check. The error lines match the shape of the handler's own refusal reply, and the
// deadlines range from 30000 to 3600000 for inprijem.
const QVector<CommandSpec> &commandTable() {
    // Deadlines: the account checks may wait for a free password check; structures
    // are each tried in a scratch database.
    static const QVector<CommandSpec> table{
        {"checkconnection", 0, -1, {QStringLiteral("ERR")}, checkConnection, 30000},
        {"checkreppuser", 2, -1, {QStringLiteral("ERR")}, checkReplicationUser, 60000},
        {"newcheckztliveuser", 3, -1, {QStringLiteral("ERR")}, checkDovozoUser, 60000},
        {"createdatabaseid", 0, -1, {QStringLiteral("0"), QStringLiteral("ERR")}, createDatabaseId, 30000},
        {"obrisitbltables", 4, -1, {QStringLiteral("ERR")}, deleteRules, 30000},
        {"stopstatus", 4, -1, {QStringLiteral("ERR")}, stopStatus, 30000},
        {"updatetbltables", 6, 4, {QStringLiteral("ERR")}, updateRules, 120000, siteRequest},
        {"kreiraj_bazu_i_trigere", 6, 4,
         {QStringLiteral("## Greska: zahtev nije prihvacen !"), QStringLiteral("####")}, createCentralTables, 300000,
         siteRequest},
        // The data commands check their own requests (passwords, or the site a file
        // waits for); "sinhronizuj" keeps its deadline while the site answers.
        {"sinhronizuj", 6, -1, {QStringLiteral("## Greska na serveru !"), QStringLiteral("####")}, synchronize, 600000},
        {"getmyfilenames", 6, -1, {QStringLiteral("## Greska na serveru !"), QStringLiteral("####")}, listMyFiles, 60000},
        {"delfile", 1, -1, {QStringLiteral("ERR")}, deleteFile, 30000},
        {"inprijem", 4, -1, {QStringLiteral("ERR")}, initialReceive, 3600000},
        {"stop_replication", 4, -1, {QStringLiteral("# Greska prilikom zaustavljanja replikacije na serveru !")},
         stopReplication, 60000},
    };
    return table;
}

}  // namespace zt::hub
