/*
 * Lays out the data side's folders and moves files between them. dataFolders works out the FTP
 * home and the hub's own folders from the configuration, and the other functions take its result
 * and stop early when it has no FTP home. In the per-site layout ensureDrop makes each replication
 * account's folder on demand and gives it to the FTP logins' owner. adoptSharedFiles moves files
 * left at the top of the FTP home into those folders, and retireDrop moves a removed account's
 * folder aside.
 */
#include "hub/sitefolders.h"

#include "hub/catalog.h"
#include "hub/changefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zt::hub {

namespace {
bool plainName(const QString &id) {
    if (id.isEmpty() || id.size() > 64) return false;
    for (QChar c : id) {
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_')) return false;
    }
    return true;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }
}  // namespace

// Example: "site_01" is used as it stands, while "ab-c" contains a hyphen and becomes
// "x-61622d63".
QString siteFolderName(const QString &replicationid) {
    if (plainName(replicationid)) return replicationid;
    return QStringLiteral("x-") + QString::fromLatin1(replicationid.toUtf8().toHex());
}

QString DataFolders::dropOf(const QString &replicationid) const {
    return ftp.perSite ? ftpHome + QLatin1Char('/') + siteFolderName(replicationid) : ftpHome;
}

bool DataFolders::ensureDrop(const QString &replicationid, QString &error) const {
    if (!ok()) {
        error = QStringLiteral("no ftp_home");
        return false;
    }
    const QString path = dropOf(replicationid);
    const QByteArray p = QFile::encodeName(path);
    // The umask can narrow mode 0770 further. An existing entry is accepted here and checked next.
    if (::mkdir(p.constData(), 0770) != 0 && errno != EEXIST) {
        error = QStringLiteral("cannot create %1: %2").arg(path, errnoText());
        return false;
    }
    // Never a link: the hub moves files in and out of it.
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + QStringLiteral(" is not a folder");
        return false;
    }
    if (!ftp.perSite) return true;
    // A configured id of 0 or less means the hub's own effective id. chown runs only when the
    // owner or group differ, so a folder that is already right needs no chown.
    const uid_t uid = ftp.uid > 0 ? uid_t(ftp.uid) : ::geteuid();
    const gid_t gid = ftp.gid > 0 ? gid_t(ftp.gid) : ::getegid();
    if ((st.st_uid != uid || st.st_gid != gid) && ::chown(p.constData(), uid, gid) != 0) {
        error = QStringLiteral("cannot give %1 to %2:%3: %4").arg(path).arg(uid).arg(gid).arg(errnoText());
        return false;
    }
    return true;
}

DataFolders dataFolders(const HubConfig &cfg) {
    DataFolders f;
    f.ftp = cfg.ftp;
    if (cfg.ftpHome.isEmpty()) return f;
    f.ftpHome = QDir::cleanPath(QDir(cfg.ftpHome).absolutePath());
    // Without data_dir the hub's folders sit beside the FTP home: /srv/ftp gives
    // /srv/ftp.hub/work. removed/ is made only when retireDrop needs it.
    const QString base = cfg.data.dataDir.isEmpty() ? f.ftpHome + QStringLiteral(".hub") : cfg.data.dataDir;
    f.work = base + QStringLiteral("/work");
    f.archive = base + QStringLiteral("/archive");
    f.quarantine = base + QStringLiteral("/quarantine");
    f.removed = base + QStringLiteral("/removed");
    for (const QString &d : {f.work, f.archive, f.quarantine}) QDir().mkpath(d);
    return f;
}

QStringList adoptSharedFiles(const DataFolders &folders, Connection &catalog) {
    QStringList lines;
    if (!folders.ok() || !folders.ftp.perSite) return lines;
    const QStringList names = QDir(folders.ftpHome).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    if (names.isEmpty()) return lines;
    const DbResult sites = catalog.query(QStringLiteral("SELECT ztliveid, replicationid, databaseid, livedatabase FROM sites"));
    for (const QString &name : names) {
        const QString path = folders.ftpHome + QLatin1Char('/') + name;
        struct stat st {};
        // Only regular files at the top level are moved; links, folders and other entries are left
        // where they are.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        QString owner;
        // The outbox record names the owner first; failing that, the first site for which
        // isUploadName holds. Files with no owner stay where they are.
        const DbResult listed = catalog.query(QStringLiteral("SELECT replicationid FROM data_outbox WHERE name=?"), {name});
        if (!listed.empty()) owner = listed.text(0, 0);
        for (int i = 0; owner.isEmpty() && i < sites.rowCount(); ++i) {
            const SiteKey site{sites.text(i, 0), sites.text(i, 1), quint32(sites.toLongLong(i, 2)), sites.text(i, 3)};
            if (isUploadName(site, name)) owner = site.replicationid;
        }
        if (owner.isEmpty()) continue;
        QString error;
        const QString to = folders.dropOf(owner) + QLatin1Char('/') + name;
        // The error reported is ensureDrop's when that step failed, else errno from rename.
        if (!folders.ensureDrop(owner, error) ||
            ::rename(QFile::encodeName(path).constData(), QFile::encodeName(to).constData()) != 0)
            lines << QStringLiteral("cannot move %1 into the folder of %2: %3")
                         .arg(name, owner, error.isEmpty() ? errnoText() : error);
        else
            lines << QStringLiteral("moved %1 into the folder of %2").arg(name, owner);
    }
    return lines;
}

bool retireDrop(const DataFolders &folders, const QString &replicationid, QString &error) {
    if (!folders.ok() || !folders.ftp.perSite) return true;
    const QString from = folders.dropOf(replicationid);
    struct stat st {};
    if (::lstat(QFile::encodeName(from).constData(), &st) != 0) return true;
    QDir().mkpath(folders.removed);
    // The local time down to the millisecond gives each removal of the same ID a name of its own,
    // unless two removals fall in the same millisecond.
    const QString to = folders.removed + QLatin1Char('/') + siteFolderName(replicationid) + QLatin1Char('_') +
                       QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        error = QStringLiteral("cannot move %1 to %2: %3").arg(from, to, errnoText());
        return false;
    }
    return true;
}

}  // namespace zt::hub
