/*
 * Reads the [build] section of the deployment file into a BuildConfig that starts from the
 * struct's defaults. A value replaces its default only when the key is present and, for numbers,
 * passes a range check. load returns a fresh value; buildConfig() is the single process-wide copy,
 * which holds the defaults until a loaded value is assigned to it. QSettings splits
 * comma-separated values into a QStringList, so ports and pins are joined again before they are
 * parsed.
 */
#include "core/buildconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>

namespace zt {

namespace {
// Accepts decimal, or hex after a 0x prefix in any case, once blanks are trimmed; an empty,
// unparsable or over-65535 value gives dflt. Example: "0x1F90" gives 8080 and "70000" gives dflt.
// "0" parses and is returned as 0, so callers that need a port map 0 themselves.
uint16_t readU16(QSettings &s, const char *key, uint16_t dflt) {
    bool ok = false;
    const QString text = s.value(QLatin1String(key)).toString().trimmed();
    uint v = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2).toUInt(&ok, 16)
                                                                         : text.toUInt(&ok, 10);
    return ok && v <= 0xFFFF ? uint16_t(v) : dflt;
}

// Only an explicit "off" turns TLS off: a mistyped value keeps it on.
bool tlsOn(QSettings &s, const char *key) {
    const QString v = s.value(QLatin1String(key)).toString().trimmed().toLower();
    return !(v == QLatin1String("off") || v == QLatin1String("0") || v == QLatin1String("false") ||
             v == QLatin1String("no"));
}
}  // namespace

BuildConfig BuildConfig::load(const QString &path) {
    BuildConfig c;
    // A missing file gives the plain defaults, and QSettings never gets to create it.
    if (!QFile::exists(path)) return c;
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(QStringLiteral("build"));
    auto text = [&](const char *key, const QString &dflt) {
        return s.value(QLatin1String(key), dflt).toString();
    };
    c.serverAddress = text("server_address", c.serverAddress);
    // Three ports, by blanks or commas; anything else keeps the standard ones.
    // (QSettings reads a value with commas as a list.)
    const QVariant portsValue = s.value(QStringLiteral("server_ports"));
    const QString portsText = portsValue.typeId() == QMetaType::QStringList
                                  ? portsValue.toStringList().join(QLatin1Char(' '))
                                  : portsValue.toString();
    // For example "2432, 2433 2434" gives three parts. Two or four parts, or a part that is zero,
    // above 65535 or not a number, keeps all three standard ports: none is replaced on its own.
    const QStringList ports = portsText.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
    if (ports.size() == 3) {
        std::array<uint16_t, 3> p{};
        bool all = true;
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            const uint v = ports[i].toUInt(&ok);
            all = all && ok && v > 0 && v <= 0xFFFF;
            p[size_t(i)] = uint16_t(v);
        }
        if (all) c.serverPorts = p;
    }
    c.ftpUser = text("ftp_user", c.ftpUser);
    c.ftpPassword = text("ftp_password", c.ftpPassword);
    const QString login = text("ftp_login", QString()).trimmed().toLower();
    // With ftp_login empty the site login is used exactly when ftp_user is empty. Otherwise only
    // "site" selects it, so "shared" or a mistyped word means the shared account.
    c.ftpSiteLogin = login.isEmpty() ? c.ftpUser.isEmpty() : login == QLatin1String("site");
    c.requestToken = text("request_auth", QString()).trimmed().toLower() == QLatin1String("token");
    c.ftpPort = readU16(s, "ftp_port", c.ftpPort);
    // An explicit 0 means the standard FTP port.
    if (c.ftpPort == 0) c.ftpPort = 21;
    c.dbPassword = text("db_password", c.dbPassword);
    c.adminWord = text("admin_word", c.adminWord);
    c.pidSeed = readU16(s, "pid_seed", c.pidSeed);
    c.pidMultiplier = readU16(s, "pid_multiplier", c.pidMultiplier);
    c.pidAddend = readU16(s, "pid_addend", c.pidAddend);
    c.vendorUrl = text("vendor_url", c.vendorUrl);
    c.registerUrlReplication = text("register_url_replication", c.registerUrlReplication);
    c.registerUrlDovozo = text("register_url_dovozo", c.registerUrlDovozo);
    c.ansiCodepage = text("ansi_codepage", c.ansiCodepage);
    c.wakeupAddress = text("wakeup_address", c.wakeupAddress).trimmed();
    c.wakeupPort = readU16(s, "wakeup_port", c.wakeupPort);
    if (c.wakeupPort == 0) c.wakeupPort = 1235;
    // 0 to 60 s; anything else keeps the standard second
    {
        bool ok = false;
        const int ms = text("upload_pause_ms", QString()).trimmed().toInt(&ok);
        // For example "1500" is used; "-1", "90000" or "abc" keep the standard 1000 ms.
        if (ok && ms >= 0 && ms <= 60000) c.uploadPauseMs = ms;
    }
    c.tls.enabled = tlsOn(s, "tls");
    c.ftpTls.enabled = tlsOn(s, "ftp_tls");
    QString ca = text("tls_ca_file", QString()).trimmed();
    // a relative path is beside the deployment file
    if (!ca.isEmpty()) ca = QDir(QFileInfo(path).absolutePath()).absoluteFilePath(ca);
    // The command channel and FTP share one authority file.
    c.tls.caFile = c.ftpTls.caFile = ca;
    // QSettings reads a value with commas as a list; pins are joined by ';'
    const QVariant pin = s.value(QStringLiteral("tls_pin"));
    // Joining the list with ',' gives back the comma-separated text of the file, and both channels
    // get the same pin string.
    c.tls.pin = c.ftpTls.pin =
        (pin.typeId() == QMetaType::QStringList ? pin.toStringList().join(QLatin1Char(',')) : pin.toString()).trimmed();
    return c;
}

BuildConfig &buildConfig() {
    static BuildConfig config;
    return config;
}

}  // namespace zt
