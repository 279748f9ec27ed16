/*
 * Reads an INI file into a HubConfig whose fields already hold defaults, one group at a time, and
 * then checks the values that depend on each other. Four helpers read single keys: str joins
 * comma-split lists back together, num parses and clamps an integer, flag reads a boolean, and
 * list splits a value on commas and spaces. Most keys fall back to the field's current value when
 * absent. Some fall back to empty or to a literal instead, such as ready_file, certificate_file,
 * data_dir and the catalog keys. The first unusable value sets error and returns false, leaving
 * cfg partly filled.
 */
#include "hub/config.h"

#include "hub/metrics_server.h"

#include <QFileInfo>
#include <QSettings>
#include <algorithm>

namespace zt::hub {

namespace {
// Returns dflt only when the key is missing from the currently open group, so a key present with
// an empty value yields an empty string rather than dflt.
QString str(QSettings &s, const char *key, const QString &dflt) {
    const QVariant v = s.value(QLatin1String(key));
    if (!v.isValid()) return dflt;
    // QSettings splits values with commas into lists; join them back.
    if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}
long long num(QSettings &s, const char *key, long long dflt, long long lo, long long hi) {
    bool ok = false;
    const long long v = str(s, key, QString()).trimmed().toLongLong(&ok);
    return ok ? std::clamp(v, lo, hi) : dflt;
}
// Only 1, true, yes and on, in any letter case, count as true. Any other non-empty word, such as
// maybe, gives false rather than dflt.
bool flag(QSettings &s, const char *key, bool dflt) {
    const QString v = str(s, key, QString()).trimmed().toLower();
    if (v.isEmpty()) return dflt;
    return v == QLatin1String("1") || v == QLatin1String("true") || v == QLatin1String("yes") ||
           v == QLatin1String("on");
}
// Commas and spaces both separate items and empty pieces are dropped, so "2432, 2433,,2434" yields
// three items.
QStringList list(const QString &v) {
    QString t = v;
    t.replace(QLatin1Char(','), QLatin1Char(' '));
    return t.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}
}  // namespace

bool loadConfig(const QString &path, HubConfig &cfg, QString &error) {
    // A missing path or a directory is refused before QSettings opens it, so a mistyped path is
    // reported instead of loading with every default.
    if (!QFileInfo(path).isFile()) {
        error = QStringLiteral("configuration file not found: ") + path;
        return false;
    }
    QSettings s(path, QSettings::IniFormat);
    if (s.status() != QSettings::NoError) {
        error = QStringLiteral("cannot read configuration file: ") + path;
        return false;
    }
    s.beginGroup(QStringLiteral("server"));
    cfg.listenAddress = str(s, "listen_address", cfg.listenAddress);
    // A non-empty ports key replaces the default list as a whole. The first entry outside
    // 1..65535, or one that is not a number, aborts the load.
    const QString ports = str(s, "ports", QString());
    if (!ports.isEmpty()) {
        cfg.ports.clear();
        for (const QString &p : list(ports)) {
            bool ok = false;
            const uint v = p.toUInt(&ok);
            if (!ok || v == 0 || v > 65535) {
                error = QStringLiteral("bad port in [server] ports: ") + p;
                return false;
            }
            cfg.ports.append(quint16(v));
        }
    }
    // ready_file and ftp_home fall back to empty, not to what cfg held before the call.
    cfg.readyFile = str(s, "ready_file", QString());
    cfg.ftpHome = str(s, "ftp_home", QString());
    cfg.forceBusy = flag(s, "busy", false);
    s.endGroup();

    s.beginGroup(QStringLiteral("limits"));
    // Limits keep their current value when absent and are clamped otherwise. Each bound used with
    // an int cast fits in int: request_timeout_ms, for instance, is at most 24 * 3600000 =
    // 86400000.
    cfg.maxConnections = int(num(s, "max_connections", cfg.maxConnections, 1, 10000));
    cfg.maxConnectionsPerAddress =
        int(num(s, "max_connections_per_address", cfg.maxConnectionsPerAddress, 1, 10000));
    cfg.databaseIdsPerMinute = int(num(s, "database_ids_per_minute", cfg.databaseIdsPerMinute, 1, 10000));
    cfg.payloadBudgetBytes = num(s, "payload_budget_bytes", cfg.payloadBudgetBytes, 1024, 16LL * 1024 * 1024 * 1024);
    cfg.busyThreshold = int(num(s, "busy_threshold", cfg.busyThreshold, 1, 10000));
    cfg.channel.maxLineBytes = int(num(s, "max_line_bytes", cfg.channel.maxLineBytes, 256, 1 << 20));
    cfg.channel.maxPayloadBytes =
        num(s, "max_payload_bytes", cfg.channel.maxPayloadBytes, 1024, 1024LL * 1024 * 1024);
    cfg.channel.idleTimeoutMs = int(num(s, "read_timeout_ms", cfg.channel.idleTimeoutMs, 100, 3600000));
    cfg.channel.requestTimeoutMs =
        int(num(s, "request_timeout_ms", cfg.channel.requestTimeoutMs, 100, 24 * 3600000));
    // Zero is accepted here, unlike most limits, which start at 1 or more.
    cfg.loginWindowSec = int(num(s, "login_window_sec", cfg.loginWindowSec, 0, 7 * 86400));
    cfg.hashParallel = int(num(s, "hash_parallel", cfg.hashParallel, 1, 64));
    s.endGroup();

    s.beginGroup(QStringLiteral("tls"));
    // mode defaults to required when absent and ignores letter case and surrounding spaces. Any
    // other word aborts the load with the word shown.
    const QString mode = str(s, "mode", QStringLiteral("required")).trimmed().toLower();
    if (mode == QLatin1String("required")) cfg.tls.mode = TlsMode::Required;
    else if (mode == QLatin1String("optional")) cfg.tls.mode = TlsMode::Optional;
    else if (mode == QLatin1String("off")) cfg.tls.mode = TlsMode::Off;
    else {
        error = QStringLiteral("[tls] mode must be required, optional or off: ") + mode;
        return false;
    }
    cfg.tls.certificateFile = str(s, "certificate_file", QString());
    cfg.tls.keyFile = str(s, "key_file", QString());
    // Without key_file the key is read from the certificate file.
    if (cfg.tls.keyFile.isEmpty()) cfg.tls.keyFile = cfg.tls.certificateFile;
    s.endGroup();

    s.beginGroup(QStringLiteral("catalog"));
    // The catalog keys fall back to literals, not to values already in cfg.catalog.
    cfg.catalog.host = str(s, "host", QStringLiteral("127.0.0.1"));
    cfg.catalog.port = unsigned(num(s, "port", 3306, 1, 65535));
    cfg.catalog.unixSocket = str(s, "socket", QString());
    cfg.catalog.user = str(s, "user", QStringLiteral("ztrephub"));
    cfg.catalog.password = str(s, "password", QString());
    cfg.catalog.database = str(s, "database", QStringLiteral("ztrephub"));
    s.endGroup();

    s.beginGroup(QStringLiteral("central"));
    cfg.centralPrefix = str(s, "prefix", cfg.centralPrefix);
    cfg.centralUser = str(s, "user", cfg.centralUser);
    const QString hosts = str(s, "user_hosts", QString());
    // user_hosts replaces the default host list only when it is non-empty.
    if (!hosts.isEmpty()) cfg.centralUserHosts = list(hosts);
    cfg.scratchPrefix = str(s, "scratch_prefix", cfg.scratchPrefix);
    cfg.structureTimeoutSec = int(num(s, "structure_timeout_sec", cfg.structureTimeoutSec, 1, 3600));
    s.endGroup();

    s.beginGroup(QStringLiteral("data"));
    cfg.data.dataDir = str(s, "data_dir", QString());
    cfg.data.maxArchiveBytes = num(s, "max_archive_bytes", cfg.data.maxArchiveBytes, 1024, 1LL << 40);
    cfg.data.maxEntryBytes = num(s, "max_entry_bytes", cfg.data.maxEntryBytes, 1024, (1LL << 31) - 1);
    cfg.data.maxUnpackedBytes = num(s, "max_unpacked_bytes", cfg.data.maxUnpackedBytes, 1024, 1LL << 42);
    cfg.data.maxEntries = int(num(s, "max_entries", cfg.data.maxEntries, 1, 1000000));
    cfg.data.maxRowsPerRequest = num(s, "max_rows_per_request", cfg.data.maxRowsPerRequest, 1, 1LL << 40);
    cfg.data.maxRowBytes = int(num(s, "max_row_bytes", cfg.data.maxRowBytes, 1024, 1 << 30));
    cfg.data.siteLockSec = int(num(s, "site_lock_sec", cfg.data.siteLockSec, 1, 86400));
    cfg.data.routedZipLevel = int(num(s, "routed_zip_level", cfg.data.routedZipLevel, 1, 9));
    s.endGroup();

    s.beginGroup(QStringLiteral("ftp"));
    // The layout is matched after trimming and lowering, so Shared and shared are accepted alike.
    const QString layout = str(s, "layout", QStringLiteral("per_site")).trimmed().toLower();
    if (layout != QLatin1String("per_site") && layout != QLatin1String("shared")) {
        error = QStringLiteral("[ftp] layout must be per_site or shared");
        return false;
    }
    cfg.ftp.perSite = layout == QLatin1String("per_site");
    // The FTP server runs its logins under these ids: never root's.
    for (auto [key, out] : {std::pair{"uid", &cfg.ftp.uid}, std::pair{"gid", &cfg.ftp.gid}}) {
        const QString v = str(s, key, QString()).trimmed();
        // An empty uid or gid leaves the field unchanged (-1 by default) and passes. Otherwise the
        // value must parse as a whole long of at least 1, so 0 or abc aborts.
        bool ok = v.isEmpty();
        if (!ok) *out = v.toLong(&ok);
        if (!ok || (!v.isEmpty() && *out < 1)) {
            error = QStringLiteral("[ftp] %1 must be a number above 0").arg(QLatin1String(key));
            return false;
        }
    }
    s.endGroup();

    s.beginGroup(QStringLiteral("auth"));
    cfg.auth.addressWindow = flag(s, "address_window", cfg.auth.addressWindow);
    cfg.auth.tokenTenants = list(str(s, "token_tenants", QString()));
    cfg.auth.tokenSec = int(num(s, "token_sec", cfg.auth.tokenSec, 60, 86400));
    s.endGroup();

    s.beginGroup(QStringLiteral("conflicts"));
    cfg.conflicts.window = int(num(s, "window", cfg.conflicts.window, 1, 100));
    s.endGroup();
    s.beginGroup(QStringLiteral("conflict_rules"));
    // Each key of this group names a table, and its value is central, counter:COLUMN or last. The
    // value last keeps the default LastApplied kind. A bad value is reported before a bad table
    // name.
    for (const QString &table : s.childKeys()) {
        // Each child key is converted to UTF-8 so it can be read back through str.
        const QString v = str(s, table.toUtf8().constData(), QString()).trimmed();
        TableRule rule;
        if (v == QLatin1String("central")) {
            rule.kind = TableRule::CentralWins;
        } else if (v.startsWith(QLatin1String("counter:")) && isPlainIdentifier(v.mid(8))) {
            rule.kind = TableRule::Counter;
            rule.column = v.mid(8);
        } else if (v != QLatin1String("last")) {
            error = QStringLiteral("[conflict_rules] %1: use central, counter:COLUMN or last").arg(table);
            return false;
        }
        if (!isPlainIdentifier(table)) {
            error = QStringLiteral("[conflict_rules] %1 is not a table name").arg(table);
            return false;
        }
        cfg.conflicts.rules[table] = rule;
    }
    s.endGroup();

    // Called with no group open on s.
    if (!readWakeAddresses(s, cfg.wake, error)) return false;

    s.beginGroup(QStringLiteral("metrics"));
    cfg.metricsListen = str(s, "listen", QString()).trimmed();
    s.endGroup();

    s.beginGroup(QStringLiteral("passwords"));
    // These keys fall back to 0 rather than to cfg's fields.
    cfg.hashOpsLimit = num(s, "opslimit", 0, 0, 1000);
    cfg.hashMemLimitKiB = num(s, "memlimit_kib", 0, 0, 4LL * 1024 * 1024);
    s.endGroup();

    // The cross-checks run only after every group has been read, because they compare values taken
    // from different groups.
    if (!isPlainIdentifier(cfg.catalog.database)) {
        error = QStringLiteral("[catalog] database must be a plain name");
        return false;
    }
    if (!isPlainIdentifier(cfg.centralPrefix, 32) || cfg.centralPrefix.contains(QLatin1Char('$'))) {
        error = QStringLiteral("[central] prefix must be a plain name of at most 32 characters");
        return false;
    }
    // The central account may touch every database with the prefix: never the catalog.
    if (cfg.catalog.database.startsWith(cfg.centralPrefix, Qt::CaseInsensitive)) {
        error = QStringLiteral("[catalog] database must not begin with the [central] prefix");
        return false;
    }
    if (!isPlainIdentifier(cfg.scratchPrefix, 32) || cfg.scratchPrefix.contains(QLatin1Char('$'))) {
        error = QStringLiteral("[central] scratch_prefix must be a plain name of at most 32 characters");
        return false;
    }
    // Scratch databases are dropped freely: they may never be a central or the catalog database.
    const auto overlaps = [](const QString &a, const QString &b) {
        return a.startsWith(b, Qt::CaseInsensitive) || b.startsWith(a, Qt::CaseInsensitive);
    };
    if (overlaps(cfg.scratchPrefix, cfg.centralPrefix) || cfg.catalog.database.startsWith(cfg.scratchPrefix, Qt::CaseInsensitive)) {
        error = QStringLiteral("[central] scratch_prefix must not overlap the central prefix or the catalog database");
        return false;
    }
    // Account names get a suffix of up to 17 characters; MariaDB allows 80.
    if (!isPlainIdentifier(cfg.centralUser, 48) || cfg.centralUser.contains(QLatin1Char('$')) ||
        cfg.centralUserHosts.isEmpty()) {
        error = QStringLiteral("[central] user must be a plain name of at most 48 characters with at least one host");
        return false;
    }
    // Host names are refused when they hold a single quote or a backslash.
    for (const QString &h : cfg.centralUserHosts)
        if (h.contains(QLatin1Char('\'')) || h.contains(QLatin1Char('\\'))) {
            error = QStringLiteral("[central] user_hosts holds a quote");
            return false;
        }
    QString metricsAddress;
    quint16 metricsPort = 0;
    // The address and port are parsed only to check the format and are then discarded; only
    // metricsListen is kept.
    if (!cfg.metricsListen.isEmpty() && !splitListen(cfg.metricsListen, metricsAddress, metricsPort)) {
        error = QStringLiteral("[metrics] listen must be ADDRESS:PORT");
        return false;
    }
    // This is reachable when ports holds only separators: ports = , clears the list and then adds
    // nothing.
    if (cfg.ports.isEmpty()) {
        error = QStringLiteral("[server] ports is empty");
        return false;
    }
    return true;
}

}  // namespace zt::hub
