// The receiving part of the exchange: archives waiting in quarantine or put back by
// the operator, then the archives the server listed, each downloaded under a
// temporary name, unpacked as one step and only then deleted on the server.
#include "sync/exchange_steps.h"

#include "sync/apply_sql.h"
#include "sync/folders.h"
#include "sync/quarantine.h"
#include "sync/received.h"
#include "sync/unpack.h"

#include <QFile>
#include <QMap>
#include <fcntl.h>
#include <unistd.h>

namespace zt::exchange {

namespace {

bool endsWithZip(const QString &name) { return name.right(3).compare(QLatin1String("zip"), Qt::CaseInsensitive) == 0; }

// A file moved within one file system by rename, else copied (synced) and removed.
bool moveFile(const QString &from, const QString &to) {
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    if (::rename(f.constData(), t.constData()) == 0) return true;
    QFile::remove(to);
    if (!QFile::copy(from, to)) return false;
    const int fd = ::open(t.constData(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) {
        QFile::remove(to);
        return false;
    }
    QFile::remove(from);
    return true;
}

class Receiver {
public:
    Receiver(const ActionContext &ctx, const ExchangeOptions &o, ExchangeResult &res)
        : ctx_(ctx), o_(o), res_(res), v_(ctx.values), failures_(quarantineFolderFor(ctx.values.archiveFolder)) {
        target_.workFolder = v_.workFolder;
        target_.changeFileMask = apply::receivedFileMask(v_.siteId().value_or(0), v_.replicationId, v_.dovozoId, v_.dovozoDb);
        target_.fields = [this](const QString &table) { return fields(table); };
        target_.fault = o.fault;
    }

    ExchangeEnd run(const QStringList &names) {
        // What a killed run left under temporary names is never used as it is.
        removeUnpackLeftovers(v_.workFolder);
        const ExchangeEnd held = quarantined();
        if (held != ExchangeEnd::Done) return held;
        return listed(names);
    }

private:
    // Fields of the shadow table of `table` (every column, INVISIBLE ones too: the load
    // names them all); nothing when this site has no such shadow table.
    std::optional<int> fields(const QString &table) {
        auto it = fields_.find(table);
        if (it != fields_.end()) return *it;
        const DbResult r = ctx_.db.query(
            QStringLiteral("select count(*) from information_schema.columns where table_schema=? and "
                           "binary table_name=?"),
            {v_.shadowDatabase(), table});
        const int n = r.empty() ? 0 : int(r.toLongLong(0, 0));
        const std::optional<int> f = n > 0 ? std::optional<int>(n) : std::nullopt;
        fields_.insert(table, f);
        return f;
    }

    UnpackResult unpack(const QString &path, const QString &name) {
        return endsWithZip(name) ? unpackPackedArchive(path, target_) : unpackZipArchive(path, target_);
    }

    void save() {
        if (!failures_.save())
            ctx_.say(QStringLiteral("Zapis o neuspelim prijemima ne može da se upiše u folder ") + failures_.folder());
    }

    QString heldLine(const ArchiveFailure &a) const {
        return QStringLiteral("Arhiva %1 je u karantinu (%2): %3. Kasnije arhive ove baze se ne primaju dok operater "
                              "ne ukloni arhivu iz karantina ili je ne vrati u folder %4.")
            .arg(a.archive, failures_.pathOf(a.archive), a.reason, v_.workFolder);
    }

    // Archives of this database in quarantine: each one still there holds every
    // later archive back; one put back into the work folder is received first; one
    // the operator removed lets the rest go on.
    ExchangeEnd quarantined() {
        bool held = false;
        for (const ArchiveFailure &a : failures_.quarantined(v_.database)) {
            if (QFile::exists(failures_.pathOf(a.archive))) {
                // the server's copy goes once the local one is safe
                if (!a.serverDeleted && deleteOnServer(ctx_, a.archive) == ExchangeEnd::Done) {
                    failures_.setServerDeleted(a.archive);
                    save();
                }
                failWith(ctx_, res_, heldLine(a));
                ++res_.quarantined;
                held = true;
            } else if (QFile::exists(v_.workFolder + a.archive)) {
                if (held) continue;  // an earlier one still holds it back
                const ExchangeEnd end = putBack(a);
                if (end != ExchangeEnd::Done) return end;
            } else {
                failures_.forget(a.archive);
                save();
                ctx_.say(QStringLiteral("Arhiva %1 je uklonjena iz karantina; prijem sledećih arhiva se nastavlja.")
                             .arg(a.archive));
            }
        }
        return held ? ExchangeEnd::Quarantined : ExchangeEnd::Done;
    }

    // An archive the operator put back: received from the work folder, or back to
    // quarantine.
    ExchangeEnd putBack(const ArchiveFailure &a) {
        const QString path = v_.workFolder + a.archive;
        ctx_.say(QStringLiteral("Ekstrakovanje fajlova iz arhive vraćene iz karantina ") + a.archive + QStringLiteral(" ..."));
        const UnpackResult u = unpack(path, a.archive);
        if (!u.ok()) {
            failures_.note(a.archive, v_.database, u.reason);
            moveFile(path, failures_.pathOf(a.archive));
            save();
            failWith(ctx_, res_, heldLine(*failures_.find(a.archive)));
            ++res_.quarantined;
            return ExchangeEnd::Quarantined;
        }
        ctx_.say(QStringLiteral("Fajlovi uspešno ekstrakovani !"));
        QFile::remove(path);
        failures_.forget(a.archive);
        save();
        // Still on the server: its files wait in the work folder until the server
        // no longer lists it (else they would come and be applied twice).
        if (!a.serverDeleted) return deleteOnServer(ctx_, a.archive);
        return ExchangeEnd::Done;
    }

    // The listed archives, in the server's order.
    ExchangeEnd listed(const QStringList &names) {
        QStringList take;
        for (const QString &n : names) {
            if (n.trimmed().isEmpty()) continue;
            // A name from the network: only a bare file name is fetched or deleted.
            const QString problem = receivedNameProblem(n);
            if (!problem.isEmpty()) {
                failWith(ctx_, res_,
                         QStringLiteral("Odbijen naziv fajla sa servera: ") + printableName(n) + QStringLiteral(" (") +
                             problem + QStringLiteral(")"));
                continue;
            }
            take << n;
        }
        if (failures_.forgetUnlisted(v_.database, take)) save();
        if (take.isEmpty()) return ExchangeEnd::Done;
        FtpClient ftp(ftpFor(o_.ftp, ctx_.values));
        if (!connectFtp(ctx_, ftp)) return ExchangeEnd::FtpConnect;
        for (const QString &n : take) {
            const ExchangeEnd end = receiveOne(ftp, n);
            if (end != ExchangeEnd::Done) {
                ftp.disconnect();
                return end;
            }
        }
        ftp.disconnect();
        return ExchangeEnd::Done;
    }

    ExchangeEnd receiveOne(FtpClient &ftp, const QString &n) {
        ctx_.say(QStringLiteral("Primam fajl ") + n + QStringLiteral(" ..."));
        const QString temp = v_.workFolder + kUnpackTempPrefix + QStringLiteral("arhiva-") + n;
        if (!ftp.get(n, temp)) {
            ctx_.say(QStringLiteral("Problem prilikom prijema ! ") + ftp.errorText());
            return ExchangeEnd::Download;
        }
        ++res_.downloaded;
        ctx_.say(QStringLiteral("Fajl primljen uspešno."));
        ctx_.say(QStringLiteral("Ekstrakovanje fajlova iz arhive ..."));
        UnpackResult u;
        try {
            u = unpack(temp, n);
        } catch (const std::exception &e) {
            QFile::remove(temp);
            failWith(ctx_, res_,
                     QStringLiteral("Prijem arhive %1 nije uspeo: %2").arg(n, QString::fromUtf8(e.what())));
            return ExchangeEnd::Unpack;
        }
        if (!u.ok()) return refused(n, temp, u);
        if (!u.junk.isEmpty())
            ctx_.say(QStringLiteral("Arhiva %1: %2 unosa nisu fajlovi izmena ove baze i nisu raspakovani (%3).")
                         .arg(n)
                         .arg(u.junk.size())
                         .arg(printableName(u.junk.first()) + (u.junk.size() > 1 ? QStringLiteral(", ...") : QString())));
        ctx_.say(QStringLiteral("Fajlovi uspešno ekstrakovani !"));
        if (endsWithZip(n)) {
            // a packed stream stays in the work folder as it came
            moveFile(temp, v_.workFolder + n);
        } else {
            ctx_.say(QStringLiteral("Brisanje primljene arhive ..."));
            QFile::remove(temp);
        }
        if (failures_.find(n)) {
            failures_.forget(n);
            save();
        }
        if (o_.fault) o_.fault("delfile");
        return deleteOnServer(ctx_, n);
    }

    // An archive that could not be received: it stays on the server, unless it failed
    // the same way often enough to go to quarantine.
    ExchangeEnd refused(const QString &n, const QString &temp, const UnpackResult &u) {
        if (u.failure != UnpackFailure::Content) {
            QFile::remove(temp);
            failWith(ctx_, res_,
                     QStringLiteral("Prijem arhive %1 nije uspeo: %2. Arhiva ostaje na serveru.").arg(n, u.reason));
            return ExchangeEnd::Unpack;
        }
        const int count = failures_.note(n, v_.database, u.reason);
        if (count < kQuarantineAfter || !moveFile(temp, failures_.pathOf(n))) {
            QFile::remove(temp);
            save();
            failWith(ctx_, res_,
                     QStringLiteral("Prijem arhive %1 nije uspeo (pokušaj %2 od %3): %4. Arhiva ostaje na serveru.")
                         .arg(n)
                         .arg(count)
                         .arg(kQuarantineAfter)
                         .arg(u.reason));
            return ExchangeEnd::Unpack;
        }
        failures_.setQuarantined(n);
        save();
        failWith(ctx_, res_,
                 QStringLiteral("Arhiva %1 je premeštena u karantin (%2) posle %3 neuspela prijema: %4. Kasnije arhive "
                                "ove baze se ne primaju dok operater ne ukloni arhivu iz karantina ili je ne vrati u "
                                "folder %5.")
                     .arg(n, failures_.pathOf(n))
                     .arg(count)
                     .arg(u.reason, v_.workFolder));
        ++res_.quarantined;
        if (deleteOnServer(ctx_, n) == ExchangeEnd::Done) {
            failures_.setServerDeleted(n);
            save();
        }
        return ExchangeEnd::Quarantined;
    }

    const ActionContext &ctx_;
    const ExchangeOptions &o_;
    ExchangeResult &res_;
    const ActionValues &v_;
    ArchiveFailures failures_;
    UnpackTarget target_;
    QMap<QString, std::optional<int>> fields_;
};

}  // namespace

ExchangeEnd deleteOnServer(const ActionContext &ctx, const QString &name) {
    ctx.say(QStringLiteral("Brišem fajl ") + name + QStringLiteral(" sa servera ..."));
    auto del = openRequest(ctx, link::Command::DelFile);
    if (!del) {
        ctx.say(kBusyLine);
        return ExchangeEnd::DeleteConnection;
    }
    link::RequestValues rv = ctx.values.requestValues();
    rv.fileName = name;
    del->send(link::Command::DelFile, rv);
    const QString reply = del->readLine();
    del.reset();
    if (reply != QLatin1String("OK")) {
        ctx.say(QStringLiteral("Problem prilikom brisanja !"));
        return ExchangeEnd::DeleteRefused;
    }
    return ExchangeEnd::Done;
}

ExchangeEnd receiveArchives(const ActionContext &ctx, const ExchangeOptions &options, const QStringList &names,
                            ExchangeResult &res) {
    return Receiver(ctx, options, res).run(names);
}

}  // namespace zt::exchange
