// The hub's [wake] group and the wake it sends to a site's wake-up listener.
#include "hub/config.h"
#include "hub/wake.h"

#include <QTemporaryDir>
#include <QFile>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zt::hub;

namespace {

struct WakeCase {
    // ok says whether loadConfig must accept the file. When it does, id, host and port give the
    // entry it must hold.
    const char *lines;      // the [wake] group's lines
    bool ok;
    quint32 id;             // a site it must hold (0: none)
    const char *host;
    quint16 port;
};

// The [wake] group is read with spaces around = and :, and an IPv6 host loses its brackets. An
// empty value leaves the site out. Id 0, a non-number id, a missing, zero or above-65535 port and
// an empty host make loadConfig fail, with an error that starts with "[wake]".
TEST(HubWake, TheWakeGroupIsReadOrRefusedAsAWhole) {
    const WakeCase cases[] = {
        {"7=127.0.0.1:1235", true, 7, "127.0.0.1", 1235},
        {"12 = host.example : 2000", true, 12, "host.example", 2000},
        {"5=[::1]:1235", true, 5, "::1", 1235},
        {"5=", true, 0, "", 0},                 // empty: that site is not woken
        {"0=127.0.0.1:1235", false, 0, "", 0},  // no database id
        {"abc=127.0.0.1:1235", false, 0, "", 0},
        {"7=127.0.0.1", false, 0, "", 0},       // no port
        {"7=127.0.0.1:0", false, 0, "", 0},
        {"7=127.0.0.1:70000", false, 0, "", 0},
        {"7=:1235", false, 0, "", 0},
    };
    for (const WakeCase &c : cases) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("hub.ini"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Each case is a complete file, and only the [wake] line differs from one case to the
        // next.
        f.write(QByteArray("[server]\nports=2432\n[wake]\n") + c.lines + "\n");
        f.close();
        HubConfig cfg;
        QString error;
        EXPECT_EQ(loadConfig(path, cfg, error), c.ok) << c.lines << ": " << error.toStdString();
        if (!c.ok) {
            EXPECT_TRUE(error.startsWith(QStringLiteral("[wake]"))) << error.toStdString();
            continue;
        }
        if (c.id == 0) {
            EXPECT_TRUE(cfg.wake.empty()) << c.lines;
            continue;
        }
        // Exactly one entry under that id.
        ASSERT_EQ(cfg.wake.count(c.id), 1u) << c.lines;
        EXPECT_EQ(cfg.wake[c.id].host, QLatin1String(c.host));
        EXPECT_EQ(cfg.wake[c.id].port, c.port);
    }
}

TEST(HubWake, SendsOneLineAndSaysWhenNobodyListens) {
    // A listener on loopback with port 0, so the system picks a free port. getsockname then reads
    // the port back.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    const WakeAddress to{QStringLiteral("127.0.0.1"), ntohs(a.sin_port)};

    QString error;
    // The connection waits in the listen backlog of 1, so sendWake can finish before accept is
    // called.
    EXPECT_TRUE(sendWake(to, 2000, error)) << error.toStdString();
    const int peer = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    QByteArray got;
    char buf[64];
    // read returns 0 only once the hub has closed its side. Ending the loop therefore also shows
    // the close.
    for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) got.append(buf, int(n));
    EXPECT_EQ(got, QByteArray("dosyncnow\n"));   // one line, then the hub closes
    ::close(peer);
    ::close(fd);

    // the port is free now: the wake fails and says why
    EXPECT_FALSE(sendWake(to, 2000, error));
    // With the listener closed, the connection is refused, and sendWake fills error with the
    // reason.
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
