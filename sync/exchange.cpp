#include "sync/exchange.h"

#include "core/buildconfig.h"
#include "link/replystream.h"
#include "link/requests.h"
#include "sync/archive.h"
#include "sync/exchange_steps.h"
#include "sync/folders.h"
#include "sync/quarantine.h"
#include "sync/transferzip.h"

#include <QDate>
#include <QFile>

namespace zt {

namespace exchange {

std::unique_ptr<link::Session> openRequest(const ActionContext &ctx, link::Command c) {
    std::unique_ptr<link::Session> s = ctx.request(c);
    if (s && s->connected()) return s;
    return nullptr;
}

FtpSettings ftpFor(const FtpSettings &build, const ActionValues &v) {
    if (!build.siteLogin) return build;
    FtpSettings f = build;
    f.user = QString::fromLatin1(link::encodeLine(v.replicationId).chopped(2));
    f.password = QString::fromLatin1(link::encodeLine(v.replicationPass).chopped(2));
    return f;
}

bool connectFtp(const ActionContext &ctx, FtpClient &ftp) {
    ctx.say(QStringLiteral("Provera FTP DOVozo servera ..."));
    if (ftp.connect()) return true;
    ctx.say(QStringLiteral("Greška prilikom povezivanja na FTP DOVozo server !"));
    ctx.say(QStringLiteral("FTP: ") + ftp.errorText());  // libcurl's reason, without the account
    return false;
}

void failWith(const ActionContext &ctx, ExchangeResult &res, const QString &line) {
    ctx.say(line);
    if (res.outcome) res.outcome = ActionResult::failed(line);
}

bool isServerFailureLine(const QString &line) {
    if (!line.startsWith(QLatin1Char('#'))) return false;
    static const char *const kMarks[] = {"greska", "greška", "ostecen", "oštećen", "nije obradjen", "nije obrađen",
                                         "nije primenjen", "nije registrovana", "pokusajte ponovo", "pokušajte ponovo"};
    const QString text = line.toLower();
    // A mark counts only at the start of a word: "kasnije primenjena" (applied later)
    // holds "nije primenjen" (not applied) inside it.
    for (const char *m : kMarks) {
        const QString mark = QString::fromUtf8(m);
        for (int at = text.indexOf(mark); at >= 0; at = text.indexOf(mark, at + 1))
            if (at == 0 || !text.at(at - 1).isLetter()) return true;
    }
    return false;
}

}  // namespace exchange

namespace {
using link::Command;
using exchange::failWith;
using exchange::openRequest;

ExchangeEnd upload(const ActionContext &ctx, const ExchangeOptions &o, ExchangeResult &res) {
    const ActionValues &v = ctx.values;
    FtpClient ftp(exchange::ftpFor(o.ftp, v));
    if (!exchange::connectFtp(ctx, ftp)) return ExchangeEnd::FtpConnect;
    ctx.say(QStringLiteral("Provera fajlova za transfer ..."));
    // A packing cut short is never sent (its change files go with the next export).
    removeUnfinishedArchives(v.workFolder);
    // A received archive the operator put back from quarantine is never sent,
    // whatever its name.
    const ArchiveFailures received(quarantineFolderFor(v.archiveFolder));
    QStringList names;
    for (const QString &n : listFiles(v.workFolder + QStringLiteral("DOVOZO_*.ztz*")))
        if (!received.find(n)) names << n;
    if (names.isEmpty()) ctx.say(QStringLiteral("Nema fajlova za transfer ..."));
    for (const QString &n : names) {
        ctx.say(QStringLiteral("Šaljem fajl ") + n + QStringLiteral(" ..."));
        if (!ftp.put(v.workFolder + n, n)) {
            const QString why = ftp.errorText();
            ftp.disconnect();
            ctx.say(QStringLiteral("Problem prilikom slanja! Poruka: ") + why);
            return ExchangeEnd::Upload;
        }
        ctx.say(QStringLiteral("Fajl poslat na server ..."));
        ctx.say(QStringLiteral("Arhiviram poslat fajl ..."));
        archiveSentFile(v.workFolder + n, v.archiveFolder, QDate::currentDate(), ctx.sink());
        QFile::remove(v.workFolder + n);
        ++res.uploaded;
    }
    ftp.disconnect();
    return ExchangeEnd::Done;
}
}  // namespace

FtpSettings buildFtpSettings() {
    const BuildConfig &b = buildConfig();
    FtpSettings f;
    f.host = b.serverAddress;
    f.port = b.ftpPort;
    f.user = b.ftpUser;
    f.password = b.ftpPassword;
    f.tls = b.ftpTls;
    f.siteLogin = b.ftpSiteLogin;
    return f;
}

QString structureAnswer(const ActionContext &ctx, const QString &table) {
    const ActionValues &v = ctx.values;
    const QString work = quoteName(v.shadowDatabase()) + QStringLiteral(".tmp_structsync");
    // mediumtext: a varchar(25500) does not fit a row in a utf8 database
    ctx.db.exec(QStringLiteral("create table if not exists ") + work +
                QStringLiteral(" (tablename varchar(255) not null primary key, sqlcommand mediumtext)"));
    ctx.db.exec(QStringLiteral("truncate table ") + work);
    try {
        // The name comes from the server: it reaches SQL only as a quoted name.
        const DbResult r =
            ctx.db.query(QStringLiteral("show create table ") + quoteName(v.database) + QLatin1Char('.') + quoteName(table));
        if (!r.empty())
            ctx.db.exec(QStringLiteral("insert into ") + work + QStringLiteral(" values (?, ?)"),
                        {QVariant(r.text(0, 0)), QVariant(r.text(0, 1))});
    } catch (const DbError &) {
        // no such table: the answer is empty
    }
    const QString path = v.workFolder + QStringLiteral("rep_structsync.txt");
    QFile::remove(path);
    ctx.db.exec(QStringLiteral("select * into outfile ") + quoteString(path) + QStringLiteral(" from ") + work);
    ctx.db.exec(QStringLiteral("drop table if exists ") + work);
    return fileToString(path);
}

namespace {
ExchangeResult exchangeSteps(const ActionContext &ctx, const ExchangeOptions &options) {
    ExchangeResult res;
    const ActionValues &v = ctx.values;
    // Every name and request below carries the id: one that is none stops here.
    if (!v.siteId()) {
        ctx.say(invalidDatabaseIdLine(v.databaseId));
        res.end = ExchangeEnd::BadDatabaseId;
        return res;
    }

    // 1. connection check
    {
        auto c = openRequest(ctx, Command::CheckConnection);
        QString reply;
        if (c) {
            c->send(Command::CheckConnection, link::RequestValues());
            reply = c->readLine();
        }
        if (reply != QLatin1String("OK")) {
            ctx.say(QStringLiteral("Nema veze sa serverom. Proverite konekciju !!"));
            res.end = ExchangeEnd::NoConnection;
            return res;
        }
        res.connectionChecked = true;
        if (options.connectionChecked) options.connectionChecked();
    }

    // 2. accounts
    const link::RequestOutcome account = link::checkReplicationUser(ctx);
    if (options.accountChecked) options.accountChecked(account);
    if (account != link::RequestOutcome::Ok) {
        res.end = account == link::RequestOutcome::Busy ? ExchangeEnd::AccountBusy : ExchangeEnd::AccountRefused;
        return res;
    }
    if (link::checkLiveUser(ctx) != link::RequestOutcome::Ok) {
        res.end = ExchangeEnd::LiveRefused;
        return res;
    }

    // 3.-5. uploads
    res.end = upload(ctx, options, res);
    if (res.end != ExchangeEnd::Done) return res;
    // The pause gives the server time to see what was just stored; after no upload
    // there is nothing to wait for (an idle cycle is a second shorter).
    if (options.pause && res.uploaded > 0) options.pause();

    // 6. synchronisation dialogue
    ctx.say(QStringLiteral("Šaljem zahtev za sinhronizaciju ... "));
    {
        auto s = openRequest(ctx, Command::Sinhronizuj);
        if (!s) {
            ctx.say(exchange::kBusyLine);
            res.end = ExchangeEnd::SyncConnection;
            return res;
        }
        s->send(Command::Sinhronizuj, v.requestValues());
        link::SyncStreamHandlers h;
        // The server's own report that its work failed fails the exchange; what
        // is listed for this site is still received.
        h.log = [&](const QString &line) {
            if (exchange::isServerFailureLine(line)) failWith(ctx, res, line);
            else ctx.say(line);
        };
        h.structureText = [&ctx](const QString &table) { return structureAnswer(ctx, table); };
        // A server that fell silent was given up (the reader logged it): nothing
        // is listed or downloaded after that.
        if (!link::readSyncStream(*s, h)) {
            res.end = ExchangeEnd::SyncConnection;
            return res;
        }
    }

    // 7. file list
    ctx.say(QStringLiteral("Provera fajlova za prijem ... "));
    QStringList names;
    if (auto s = openRequest(ctx, Command::GetMyFileNames)) {
        s->send(Command::GetMyFileNames, v.requestValues());
        // A list given up half way still names whole files: those are fetched.
        // Names past the bound are read and passed over: they stay on the server
        // for a later exchange, and a server that never ends its list cannot fill
        // the memory.
        bool bounded = false;
        link::readLinesToHashes(
            *s,
            [&](const QString &line) {
                if (exchange::isServerFailureLine(line)) failWith(ctx, res, line);
                if (line.startsWith(QLatin1String("##"))) return;
                if (names.size() < kMaxListedFiles) names << line;
                else bounded = true;
            },
            ctx.sink());
        if (bounded)
            ctx.say(QStringLiteral("Server je naveo više od %1 fajlova; ostali će biti primljeni kasnije.")
                        .arg(kMaxListedFiles));
    }

    // 8. downloads: archives in quarantine first, then the list (a blank first name
    // means none)
    if (!names.isEmpty() && names.first().trimmed().isEmpty()) names.clear();
    res.end = exchange::receiveArchives(ctx, options, names, res);
    // A connection or a delete that failed ends the exchange here: an archive whose
    // files are in place but which the server still lists must not be applied
    // (it would come again). An archive refused or held in quarantine let nothing
    // of itself in: what came before it is applied.
    if (res.end != ExchangeEnd::Done && res.end != ExchangeEnd::Unpack && res.end != ExchangeEnd::Quarantined)
        return res;

    // 9. the receiving step
    if (options.fault) options.fault("receive");
    res.received = apply::receiveChanges(ctx);
    return res;
}
}  // namespace

ExchangeResult syncExchange(const ActionContext &ctx, const ExchangeOptions &options) {
    // The FTP login of the uploads serves the downloads too (checked again before them).
    const FtpClient::KeepLogin oneLogin;
    ExchangeResult res = exchangeSteps(ctx, options);
    if (!res.outcome) return res;  // the first failure a step recorded
    // every other step that ends the exchange logs its reason last
    if (res.end != ExchangeEnd::Done)
        res.outcome = ctx.failed();
    else if (!res.received.outcome)
        res.outcome = res.received.outcome;
    return res;
}

}  // namespace zt
