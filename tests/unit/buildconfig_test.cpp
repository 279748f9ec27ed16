// The wake-up listener's keys of ztreplication.conf.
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
