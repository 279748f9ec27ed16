// Keys of ztreplication.conf.
#include "app/buildconfig.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;

TEST(BuildConfig, WakeupAddressAndPort) {
    QTemporaryDir dir;
    const QString path = dir.filePath("ztreplication.conf");
    auto load = [&](const char *text) {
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
}

// The site's own FTP login unless a shared account is named; the token form only
// when asked for.
TEST(BuildConfig, FtpLoginAndRequestForm) {
    QTemporaryDir dir;
    const QString path = dir.filePath("ztreplication.conf");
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
    for (const Case &c : cases) {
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
