#include "sync/exchange.h"

#include "app/buildconfig.h"
#include "link/replystream.h"
#include "link/requests.h"
#include "sync/archive.h"
#include "sync/folders.h"
#include "sync/received.h"

#include <QDate>
#include <QFile>

namespace zt {

namespace {
using link::Command;

const QString kFtpCheck = QStringLiteral("Provera FTP DOVozo servera ...");
const QString kFtpFailed = QStringLiteral("Greška prilikom povezivanja na FTP DOVozo server !");
const QString kBusy = QStringLiteral("Problem sa vezom ili je server zauzet. Pokušajte ponovo. ");

std::unique_ptr<link::Session> openRequest(const ActionContext &ctx, Command c) {
    std::unique_ptr<link::Session> s = ctx.openRequest ? ctx.openRequest(c) : nullptr;
    if (s && s->connected()) return s;
    return nullptr;
}

bool endsWithZip(const QString &name) { return name.right(3).compare(QLatin1String("zip"), Qt::CaseInsensitive) == 0; }

// A new FTP connection, with its log lines.
bool connectFtp(const ActionContext &ctx, FtpClient &ftp) {
    ctx.say(kFtpCheck);
    if (ftp.connect()) return true;
    ctx.say(kFtpFailed);
    ctx.say(QStringLiteral("FTP: ") + ftp.errorText());  // libcurl's reason, without the account
    return false;
}

ExchangeEnd upload(const ActionContext &ctx, const ExchangeOptions &o, ExchangeResult &res) {
    const ActionValues &v = ctx.values;
    FtpClient ftp(o.ftp);
    if (!connectFtp(ctx, ftp)) return ExchangeEnd::FtpConnect;
    ctx.say(QStringLiteral("Provera fajlova za transfer ..."));
    const QStringList names = listFiles(v.workFolder + QStringLiteral("DOVOZO_*.ztz*"));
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

ExchangeEnd download(const ActionContext &ctx, const ExchangeOptions &o, const QStringList &names,
                     ExchangeResult &res) {
    const ActionValues &v = ctx.values;
    FtpClient ftp(o.ftp);
    if (!connectFtp(ctx, ftp)) return ExchangeEnd::FtpConnect;
    for (const QString &n : names) {
        if (n.trimmed().isEmpty()) continue;
        // A name from the network: only a bare file name is fetched or deleted.
        const QString problem = receivedNameProblem(n);
        if (!problem.isEmpty()) {
            ctx.say(QStringLiteral("Odbijen naziv fajla sa servera: ") + printableName(n) + QStringLiteral(" (") +
                    problem + QStringLiteral(")"));
            continue;
        }
        ctx.say(QStringLiteral("Primam fajl ") + n + QStringLiteral(" ..."));
        const QString local = v.workFolder + n;
        if (!ftp.get(n, local)) {
            ctx.say(QStringLiteral("Problem prilikom prijema ! ") + ftp.errorText());
            ftp.disconnect();
            return ExchangeEnd::Download;
        }
        ++res.downloaded;
        ctx.say(QStringLiteral("Fajl primljen uspešno."));
        ctx.say(QStringLiteral("Ekstrakovanje fajlova iz arhive ..."));
        try {
            if (endsWithZip(n)) {
                unpackStream(local, v.workFolder, ctx.sink());
            } else {
                const ZipExtract z = extractZip(local, v.workFolder, ctx.sink());
                if (!z.error.isEmpty()) ctx.say(z.error);
                if (z.extracted == 0) {
                    // the exchange goes on, but what the archive held did not arrive
                    ctx.say(QStringLiteral("Greška u procesu ekstrakovanja !"));
                    res.outcome = ctx.failed();
                } else {
                    ctx.say(QStringLiteral("Fajlovi uspešno ekstrakovani !"));
                }
                ctx.say(QStringLiteral("Brisanje primljene arhive ..."));
                QFile::remove(local);
            }
        } catch (const std::exception &e) {
            ctx.say(QString::fromUtf8(e.what()));
            return ExchangeEnd::Unpack;
        }
        ctx.say(QStringLiteral("Brišem fajl ") + n + QStringLiteral(" sa servera ..."));
        auto del = openRequest(ctx, Command::DelFile);
        if (!del) {
            ctx.say(kBusy);
            return ExchangeEnd::DeleteConnection;
        }
        link::RequestValues rv = v.requestValues();
        rv.fileName = n;
        del->send(Command::DelFile, rv);
        const QString reply = del->readLine();
        del.reset();
        if (reply != QLatin1String("OK")) {
            ctx.say(QStringLiteral("Problem prilikom brisanja !"));
            return ExchangeEnd::DeleteRefused;
        }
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
            ctx.say(kBusy);
            res.end = ExchangeEnd::SyncConnection;
            return res;
        }
        s->send(Command::Sinhronizuj, v.requestValues());
        link::SyncStreamHandlers h;
        h.log = ctx.sink();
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
                if (line.startsWith(QLatin1String("##"))) return;
                if (names.size() < kMaxListedFiles) names << line;
                else bounded = true;
            },
            ctx.sink());
        if (bounded)
            ctx.say(QStringLiteral("Server je naveo više od %1 fajlova; ostali će biti primljeni kasnije.")
                        .arg(kMaxListedFiles));
    }

    // 8. downloads
    if (!names.isEmpty() && !names.first().trimmed().isEmpty()) {
        res.end = download(ctx, options, names, res);
        if (res.end != ExchangeEnd::Done) return res;
    }

    // 9. the receiving step
    res.received = apply::receiveChanges(ctx);
    res.end = ExchangeEnd::Done;
    return res;
}
}  // namespace

ExchangeResult syncExchange(const ActionContext &ctx, const ExchangeOptions &options) {
    ExchangeResult res = exchangeSteps(ctx, options);
    // every step that ends the exchange logs its reason last
    if (res.end != ExchangeEnd::Done)
        res.outcome = ctx.failed();
    else if (!res.received.outcome)
        res.outcome = res.received.outcome;
    return res;
}

}  // namespace zt
