// The hub's configuration file (INI). Every key has a default; values are clamped
// to sane ranges when read, so a typo cannot turn a limit off.
#pragma once

#include "core/db.h"
#include "hub/framing.h"
#include "hub/wake.h"

#include <QString>
#include <QStringList>
#include <QVector>
#include <map>

namespace zt::hub {

// The data side: where processed uploads go and the bounds of one request's work.
struct DataConfig {
    QString dataDir;                              // empty: ftp_home + ".hub" beside it
    qint64 maxArchiveBytes = 512LL << 20;         // an uploaded archive on disk
    qint64 maxEntryBytes = 1LL << 30;             // one change file, unpacked
    qint64 maxUnpackedBytes = 4LL << 30;          // all change files of one archive
    int maxEntries = 10000;                       // change files in one archive
    qint64 maxRowsPerRequest = 2000000;           // rows one "sinhronizuj" takes on
    int maxRowBytes = 64 << 20;                 // one row of a change file
    int siteLockSec = 20;                         // lease of one site's data work (renewed by a beat)
    int routedZipLevel = 6;                       // deflate level of the archives the hub routes (1-9)
};

// TLS of the command ports. `Optional` serves TLS and plain clients on the same
// ports (told apart by the first byte), for sites not yet moved to TLS.
enum class TlsMode { Required, Optional, Off };
struct TlsConfig {
    TlsMode mode = TlsMode::Required;
    QString certificateFile;   // PEM: the hub's certificate, then its intermediates
    QString keyFile;           // PEM private key; empty: in certificateFile
};

// The FTP side: one folder of the FTP home shared by every site (the original
// layout), or one folder per replication account that only its own login sees.
struct FtpConfig {
    bool perSite = true;     // [ftp] layout = per_site (default) | shared
    long uid = -1;           // owner of the site folders and of the FTP logins' files
    long gid = -1;           // (-1: the hub's own)
};

// Who may act for a site in the requests that carry no password.
struct AuthConfig {
    // The original request lines, trusted after both account checks from the same
    // address within login_window_sec; off: only the token form is served.
    bool addressWindow = false;
    QStringList tokenTenants;   // DOVozo IDs that must use the token form even so
    int tokenSec = 1800;        // how long a token of the account checks is valid
};

// What happens when two sites changed one row between their cycles.
struct TableRule {
    enum Kind { LastApplied, CentralWins, Counter } kind = LastApplied;
    QString column;   // Counter: the column whose increments add up
};
struct ConflictConfig {
    // A site's fetched archives still count as possibly applied after the site's own
    // changes for this many of its "sinhronizuj" requests (2: also when a receiving
    // step was cut short once).
    int window = 2;
    std::map<QString, TableRule> rules;   // by table name
    TableRule rule(const QString &table) const {
        const auto it = rules.find(table);
        return it == rules.end() ? TableRule{} : it->second;
    }
};

struct HubConfig {
    // [server]
    QString listenAddress = QStringLiteral("127.0.0.1");
    QVector<quint16> ports{2432, 2433, 2434};
    QString readyFile;        // written with the bound ports once listening (for scripts)
    QString ftpHome;          // folder the FTP side serves (used by the file exchange)
    bool forceBusy = false;   // answer every account check with "busy"
    // [limits]
    int maxConnections = 64;
    int maxConnectionsPerAddress = 8;   // one address cannot hold every slot
    int databaseIdsPerMinute = 6;       // "createdatabaseid" requests per address and minute
    qint64 payloadBudgetBytes = 64LL * 1024 * 1024;   // all payloads being read at once
    int busyThreshold = 32;   // more open requests than this: account checks answer "busy"
    ChannelLimits channel;
    // [tls]
    TlsConfig tls;
    int loginWindowSec = 1800;  // 0: requests without passwords need no earlier account check
    int hashParallel = 2;       // password checks at once (each may take tens of MB)
    // [catalog]
    DbParams catalog;
    // [central]
    QString centralPrefix = QStringLiteral("hub_");
    QString centralUser = QStringLiteral("ztrephub_central");
    QStringList centralUserHosts{QStringLiteral("localhost"), QStringLiteral("127.0.0.1")};
    // Structures are tried first in throw-away databases with this prefix.
    QString scratchPrefix = QStringLiteral("ztrephub_scratch_");
    int structureTimeoutSec = 20;   // longest a structure statement may run
    // [data]
    DataConfig data;
    FtpConfig ftp;     // [ftp]
    AuthConfig auth;   // [auth]
    // [conflicts], [conflict_rules]
    ConflictConfig conflicts;
    // [wake]: the wake-up listeners of sites to wake when an archive is published for them
    WakeAddresses wake;
    // [metrics]
    QString metricsListen;   // "address:port" of the read-only metrics; empty: off
    // [passwords]
    unsigned long long hashOpsLimit = 0;   // 0: libsodium's interactive default
    unsigned long long hashMemLimitKiB = 0;
};

// Reads `path`; false with `error` set when the file is missing or a value is unusable.
bool loadConfig(const QString &path, HubConfig &cfg, QString &error);

}  // namespace zt::hub
