// Where the data side keeps files: the FTP home the sites log in to, and the hub's
// own folders beside it. In the per-site layout every replication account has a
// folder of its own under the FTP home, the only one its FTP login sees (its
// uploads and the archives waiting for it); in the shared layout every site uses
// the FTP home itself.
#pragma once

#include "core/db.h"
#include "hub/config.h"

namespace zt::hub {

struct DataFolders {
    QString ftpHome, work, archive, quarantine, removed;
    FtpConfig ftp;
    bool ok() const { return !ftpHome.isEmpty(); }
    // The folder whose files belong to that replication account's sites.
    QString dropOf(const QString &replicationid) const;
    // dropOf(), created when missing and given to the FTP logins' owner; false with
    // `error` when it cannot be made or is not a plain folder.
    bool ensureDrop(const QString &replicationid, QString &error) const;
};

// The hub's folders for `cfg` (its own folders created when missing).
DataFolders dataFolders(const HubConfig &cfg);

// The folder name of a replication account under the FTP home: the ID itself when
// it is made of A-Z, a-z, 0-9 and _ (at most 64 characters), else "x-" and the hex
// of its UTF-8 bytes. The two forms never meet (no ID of the first form has '-').
QString siteFolderName(const QString &replicationid);

// A hub switched to the per-site layout: files left at the top of the FTP home by
// the shared layout (archives listed for a site, uploads of a known site) are moved
// into their site's folder, so that none is lost. Run once when the hub starts;
// returns one line per file moved, or why it could not be.
QStringList adoptSharedFiles(const DataFolders &folders, Connection &catalog);

// Moves a removed account's folder into `removed/` beside the hub's other folders,
// so that nothing waiting in it is lost. True when there was nothing to move.
bool retireDrop(const DataFolders &folders, const QString &replicationid, QString &error);

}  // namespace zt::hub
