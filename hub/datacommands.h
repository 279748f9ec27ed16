// The data commands of the hub: "sinhronizuj", "getmyfilenames", "delfile" and
// "inprijem", and the folders they keep files in.
#pragma once

#include "hub/server.h"

namespace zt::hub {

void synchronize(Request &r);      // "sinhronizuj"
void listMyFiles(Request &r);      // "getmyfilenames"
void deleteFile(Request &r);       // "delfile"
void initialReceive(Request &r);   // "inprijem"

// Account checks shared with the other commands (commands.cpp): both passwords of
// a site, and whether that site passed both checks from this address lately.
bool checkSitePasswords(Request &r, const SiteKey &site, const QString &dovozoPassword,
                        const QString &replicationPassword);
bool siteRecentlyChecked(Request &r, const SiteKey &site);

// The hub's own folders beside the FTP home (or [data] data_dir).
struct DataFolders {
    QString ftpHome, work, archive, quarantine;
    bool ok() const { return !ftpHome.isEmpty(); }
};
DataFolders dataFolders(const HubConfig &cfg);   // folders created when missing

}  // namespace zt::hub
