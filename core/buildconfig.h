// Values of the build: read once at start from ztreplication.conf (INI, section
// [build]) beside the executable. None of them is kept in the source; a missing
// file or key gives the defaults below, and a missing password is empty.
#pragma once

#include "link/tls.h"

#include <QString>
#include <array>
#include <cstdint>

namespace zt {

struct BuildConfig {
    QString serverAddress = QStringLiteral("127.0.0.1");  // command channel and FTP host
    std::array<uint16_t, 3> serverPorts{{2432, 2433, 2434}};  // command ports of "Server 1".."Server 3"
    QString ftpUser;
    QString ftpPassword;
    // FTP login of the site's own (the replication ID and password) instead of the
    // shared account; ftp_login=site|shared, by default site when ftp_user is empty.
    bool ftpSiteLogin = true;
    // The requests that carry no password go in the token form (request_auth=token).
    bool requestToken = false;
    uint16_t ftpPort = 21;         // FTP control port on the server address
    QString dbPassword;            // default password of the local user "oper"
    QString adminWord;             // four-letter word of the administrator code
    uint16_t pidSeed = 0;          // keystream of the stored database password
    uint16_t pidMultiplier = 0;
    uint16_t pidAddend = 0;
    QString vendorUrl = QStringLiteral("www.tarvonik.example");
    QString registerUrlReplication;
    QString registerUrlDovozo;
    QString ansiCodepage = QStringLiteral("windows-1250");
    QString wakeupAddress;         // wake-up listener: empty for every local address
    uint16_t wakeupPort = 1235;
    // Milliseconds the exchange waits between its uploads and the synchronisation
    // request, for servers that pick up an uploaded file only after a moment
    // (upload_pause_ms; 0: no wait; the reference hub needs none).
    int uploadPauseMs = 1000;
    link::TlsSettings tls;         // the command channel
    link::TlsSettings ftpTls;      // FTP (explicit TLS); the same authority and pins

    static BuildConfig load(const QString &path);
};

BuildConfig &buildConfig();

}  // namespace zt
