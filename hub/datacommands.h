// The data commands of the hub: "sinhronizuj", "getmyfilenames", "delfile" and
// "inprijem", and the folders they keep files in.
#pragma once

#include "hub/server.h"
#include "hub/sitefolders.h"

namespace zt::hub {

void synchronize(Request &r);      // "sinhronizuj"
void listMyFiles(Request &r);      // "getmyfilenames"
void deleteFile(Request &r);       // "delfile"
void initialReceive(Request &r);   // "inprijem"

// Both passwords of a site (commands.cpp); a pass opens the address window too.
bool checkSitePasswords(Request &r, const SiteKey &site, const QString &dovozoPassword,
                        const QString &replicationPassword);

}  // namespace zt::hub
