// Keys of ztreplication.conf.
#include "core/buildconfig.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;

namespace {
// A new file for every text: QSettings keeps a parsed file by path and reads it
// again only when its size or time changes, and texts of equal size written within
// the same tick would be read as the first one.
QString freshConfPath(const QTemporaryDir &dir, int &n) {
    return dir.filePath(QString("ztreplication%1.conf").arg(n++));
}
} // namespace

TEST(BuildConfig, WakeupAddressAndPort) {
    QTemporaryDir dir;
    int n = 0;
    auto load = [&](const char *text) {
        const QString path = freshConfPath(dir, n);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        return BuildConfig::load(path);
    };
    const BuildConfig none = BuildConfig::load(dir.filePath("missing.conf"));
    EXPECT_TRUE(none.wakeupAddress.isEmpty());
    EXPECT_EQ(none.wakeupPort, 1235);

    const BuildConfig set = load("[build]\nwakeup_address=127.0.0.2\nwakeup_port=43123\n");
    EXPECT_EQ(set.wakeupAddress, "127.0.0.2");
    EXPECT_EQ(set.wakeupPort, 43123);

    for (const char *bad : {"[build]\nwakeup_port=0\n", "[build]\nwakeup_port=70000\n", "[build]\nwakeup_port=x\n"}) {
        EXPECT_EQ(load(bad).wakeupPort, 1235) << bad;
    }

    // the pause after an upload: a second unless set within 0..60 s
    EXPECT_EQ(none.uploadPauseMs, 1000);
    const struct { const char *conf; int ms; } pauses[] = {
        {"[build]\nupload_pause_ms=0\n", 0},      {"[build]\nupload_pause_ms=250\n", 250},
        {"[build]\nupload_pause_ms=-1\n", 1000},  {"[build]\nupload_pause_ms=60001\n", 1000},
        {"[build]\nupload_pause_ms=x\n", 1000},   {"[build]\nupload_pause_ms=\n", 1000},
    };
    for (const auto &p : pauses) EXPECT_EQ(load(p.conf).uploadPauseMs, p.ms) << p.conf;
}

// TLS is on for both channels unless a key says "off"; the authority file is found
// beside the deployment file; several pins survive the INI reader.
TEST(BuildConfig, TlsKeys) {
    QTemporaryDir dir;
    int n = 0;
    auto load = [&](const QByteArray &text) {
        const QString path = freshConfPath(dir, n);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[build]\n" + text);
        f.close();
        return BuildConfig::load(path);
    };
    const BuildConfig none = BuildConfig::load(dir.filePath("missing.conf"));
    EXPECT_TRUE(none.tls.enabled);
    EXPECT_TRUE(none.ftpTls.enabled);
    EXPECT_TRUE(none.tls.caFile.isEmpty());
    EXPECT_TRUE(none.tls.pin.isEmpty());

    struct Case {
        QByteArray text;
        bool tls, ftpTls;
    } cases[] = {
        {"", true, true},
        {"tls=off\n", false, true},
        {"ftp_tls=off\n", true, false},
        {"tls=OFF\nftp_tls=no\n", false, false},
        {"tls=0\nftp_tls=false\n", false, false},
        {"tls=of\nftp_tls=\n", true, true},   // a typo keeps TLS on
        {"tls=on\nftp_tls=yes\n", true, true},
    };
    for (const Case &c : cases) {
        const BuildConfig b = load(c.text);
        EXPECT_EQ(b.tls.enabled, c.tls) << c.text.constData();
        EXPECT_EQ(b.ftpTls.enabled, c.ftpTls) << c.text.constData();
    }

    const BuildConfig ca = load("tls_ca_file=certs/ca.pem\n");
    EXPECT_EQ(ca.tls.caFile, dir.filePath("certs/ca.pem"));
    EXPECT_EQ(ca.ftpTls.caFile, ca.tls.caFile);
    EXPECT_EQ(load("tls_ca_file=/etc/zt/ca.pem\n").tls.caFile, "/etc/zt/ca.pem");

    const char *two = "sha256//n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=;sha256//Y+/Jx5W+AbCdEfGh+12=";
    EXPECT_EQ(load(QByteArray("tls_pin=\"") + two + "\"\n").tls.pin, two);
    EXPECT_EQ(load("tls_pin=sha256//n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=\n").ftpTls.pin,
              "sha256//n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=");
}

// The site's own FTP login unless a shared account is named; the token form only
// when asked for.
TEST(BuildConfig, FtpLoginAndRequestForm) {
    QTemporaryDir dir;
    struct Case {
        const char *text;
        bool siteLogin, token;
    };
    const Case cases[] = {
        {"[build]\n", true, false},
        {"[build]\nftp_user=shared\nftp_password=x\n", false, false},
        {"[build]\nftp_user=shared\nftp_login=site\n", true, false},
        {"[build]\nftp_login=shared\n", false, false},
        {"[build]\nrequest_auth=token\n", true, true},
        {"[build]\nrequest_auth=address\n", true, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString path = freshConfPath(dir, n);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        const BuildConfig b = BuildConfig::load(path);
        EXPECT_EQ(b.ftpSiteLogin, c.siteLogin) << c.text;
        EXPECT_EQ(b.requestToken, c.token) << c.text;
    }
    EXPECT_TRUE(BuildConfig::load(dir.filePath("missing.conf")).ftpSiteLogin);
}
