// Every route end to end: direct, HTTP CONNECT (tinyproxy), SOCKS 4 and 5 (dante),
// SOCKS 4A (a small proxy of the tests), with and without credentials, and the
// failures that must end as a connection not made.
#include "app/mainunit.h"
#include "line_peer.h"
#include "testenv.h"
#include "link/channel.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace zt::link;
using zt::test::LinePeer;
using zt::test::PeerConn;
namespace test = zt::test;

namespace {
// An unset variable records a failure but still returns an empty string, so the case runs on and
// fails on its own.
QString envPort(const char *name) {
    const QString v = qEnvironmentVariable(name);
    if (v.isEmpty()) ADD_FAILURE() << name << " is not set: run the tests through scripts/test.sh";
    return v;
}

enum Kind { Http, Socks4, Socks4A, Socks5, None };

// Turns one kind into the form's separate flags; None leaves all of them off, which buildRoute
// turns into a direct route.
ProxySettings settings(Kind kind, const QString &port, bool auth, const QString &password) {
    ProxySettings s;
    s.useproxy = kind == Http;
    s.usesocks = kind != Http && kind != None;
    s.socksver4 = kind == Socks4;
    s.socksver4A = kind == Socks4A;
    s.socksver5 = kind == Socks5;
    s.sserver = "127.0.0.1";
    s.sport = port;
    s.useauth = auth;
    s.susername = qEnvironmentVariable("ZT_TEST_PROXY_USER");
    s.spassword = password;
    return s;
}

// One "checkconnection" over the route; "" when no connection was made.
QString checkOver(const Route &r, LinePeer &peer) {
    // The answer is queued before connecting, so it is ready when the request line arrives.
    peer.add(LinePeer::answer(1, "OK\r\n"));
    // Five-second timeouts for both the connection and the reply.
    Session s(r, 5000, 5000);
    if (!s.connect()) return QString();
    s.send(Command::CheckConnection, RequestValues());
    // Returns the reply without its line ending, since the caller expects exactly "OK"; the
    // session closes when this function returns.
    return s.readLine();
}
}  // namespace

TEST(ChannelProxy, EveryRouteReachesTheServerAndCarriesTheLinesUnchanged) {
    const QString good = qEnvironmentVariable("ZT_TEST_PROXY_PASSWORD");
    // The test's own SOCKS 4A proxy serves the whole loop and records each host name it was asked
    // to resolve.
    zt::test::Socks4aProxy socks4a;
    struct Case {
        const char *what;
        Kind kind;
        QString port;
        bool auth;
        QString password;
        ProxyKind expected;
    };
    const Case cases[] = {
        {"direct", None, QString(), false, QString(), ProxyKind::Direct},
        {"http connect", Http, envPort("ZT_TEST_HTTP_PROXY_PORT"), false, QString(), ProxyKind::Http},
        {"http connect, basic", Http, envPort("ZT_TEST_HTTP_PROXY_AUTH_PORT"), true, good, ProxyKind::Http},
        {"socks 4", Socks4, envPort("ZT_TEST_SOCKS_PORT"), false, QString(), ProxyKind::Socks4},
        {"socks 4 with a user id", Socks4, envPort("ZT_TEST_SOCKS_PORT"), true, good, ProxyKind::Socks4},
        {"socks 5", Socks5, envPort("ZT_TEST_SOCKS_PORT"), false, QString(), ProxyKind::Socks5},
        {"socks 5, user and password", Socks5, envPort("ZT_TEST_SOCKS_AUTH_PORT"), true, good, ProxyKind::Socks5},
        {"socks 4A", Socks4A, QString::number(socks4a.port()), false, QString(), ProxyKind::Socks4A},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        LinePeer peer;
        std::optional<SocksVersion> version;
        // the name, not an address: SOCKS 4A and 5 hand it to the proxy to resolve
        const Route r = buildRoute(settings(k.kind, k.port, k.auth, k.password), "localhost", peer.port(), version);
        // An ASSERT inside the loop ends the whole test, so a wrongly chosen route stops the
        // remaining cases as well.
        ASSERT_EQ(r.proxy, k.expected);
        EXPECT_EQ(checkOver(r, peer), "OK");
        ASSERT_TRUE(peer.waitConnections(1));
        EXPECT_EQ(peer.received().value(0), QByteArray("checkconnection\r\n"));
        // The client, not the peer, must have closed the connection, which happens when the
        // session in checkOver is destroyed.
        EXPECT_TRUE(peer.closedByClient().value(0));
    }
    // Exactly one recorded name: only the 4A case went through this proxy, and it received the
    // name rather than an address.
    ASSERT_EQ(socks4a.names(), QList<QByteArray>({"localhost"}));
}

TEST(ChannelProxy, RefusedCredentialsAndDeadProxiesFailToConnect) {
    quint16 deadPort = 0;
    // Bound without listening, so connecting is refused; the second socket listens but never
    // speaks, so only a timeout can end that case.
    const int dead = zt::test::bindFreePort(false, deadPort);  // nothing answers there
    quint16 mutePort = 0;
    const int mute = zt::test::bindFreePort(true, mutePort);  // accepts, never speaks
    struct Case {
        const char *what;
        Kind kind;
        QString port;
        bool auth;
        QString password;
    };
    const Case cases[] = {
        {"socks 5, wrong password", Socks5, envPort("ZT_TEST_SOCKS_AUTH_PORT"), true, "wrong"},
        {"socks 5, no credentials where they are required", Socks5, envPort("ZT_TEST_SOCKS_AUTH_PORT"), false, ""},
        {"http, wrong password", Http, envPort("ZT_TEST_HTTP_PROXY_AUTH_PORT"), true, "wrong"},
        {"http, no credentials where they are required", Http, envPort("ZT_TEST_HTTP_PROXY_AUTH_PORT"), false, ""},
        {"socks proxy down", Socks5, QString::number(deadPort), false, ""},
        {"http proxy down", Http, QString::number(deadPort), false, ""},
        {"proxy port not a number", Socks4, "socks", false, ""},
        {"a proxy that never answers", Socks5, QString::number(mutePort), false, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        LinePeer peer;
        std::optional<SocksVersion> version;
        const Route r = buildRoute(settings(k.kind, k.port, k.auth, k.password), "127.0.0.1", peer.port(), version);
        // Shorter timeouts keep the failing cases quick, above all the proxy that never answers.
        Session s(r, 2000, 1500);
        EXPECT_FALSE(s.connect());
        EXPECT_FALSE(s.errorText().isEmpty());
        // The peer saw no connection, so every failure happened at the proxy stage and nothing
        // leaked past it.
        EXPECT_EQ(peer.connections(), 0);
    }
    ::close(dead);
    ::close(mute);
}

// The window reads the route from its settings before every request.
TEST(ChannelProxyWindow, ConnectionTestAndRequestsGoThroughTheConfiguredProxy) {
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    TZTReplicationForm form;
    form.Timer14->stop();
    form.Timer2->stop();
    LinePeer peer;
    // The fallback answers every connection with OK, however many requests the form sends.
    peer.setFallback(LinePeer::answer(1, "OK\r\n"));
    form.IdTCPClient1.host = "127.0.0.1";
    form.IdTCPClient1.port = peer.port();
    form.requestConnectTimeoutMs = 2000;
    form.Edit7->setText("7");   // requests carry a database id only when there is one
    quint16 deadPort = 0;
    const int dead = test::bindFreePort(false, deadPort);
    const QString ok = "Veza je u redu !";
    const QString down = "Veza NIJE uspostavljena. Proverite parametre veze i vašu internet konekciju !!";
    struct Case {
        const char *what;
        bool nosocks, http, socks, auth;
        QString port, password, message;
    };
    const QString good = qEnvironmentVariable("ZT_TEST_PROXY_PASSWORD");
    const Case cases[] = {
        {"socks 5 with user and password", false, false, true, true, envPort("ZT_TEST_SOCKS_AUTH_PORT"), good, ok},
        {"socks 5, wrong password", false, false, true, true, envPort("ZT_TEST_SOCKS_AUTH_PORT"), "bad", down},
        {"http with basic", false, true, false, true, envPort("ZT_TEST_HTTP_PROXY_AUTH_PORT"), good, ok},
        {"http, wrong password", false, true, false, true, envPort("ZT_TEST_HTTP_PROXY_AUTH_PORT"), "bad", down},
        {"proxy unreachable", false, true, false, false, QString::number(deadPort), "", down},
        {"no proxy and http both set: direct", true, true, false, false, QString::number(deadPort), "", ok},
    };
    // These settings stay the same for every case; only the flags and credentials below change per
    // case.
    form.ini_socksver5 = true;
    form.ini_sserver = "127.0.0.1";
    form.ini_susername = qEnvironmentVariable("ZT_TEST_PROXY_USER");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // In the last case the no-proxy flag wins over the HTTP flag, so the dead proxy port is
        // never used and the connection succeeds directly.
        form.ini_nosocksproxy = k.nosocks;
        form.ini_useproxy = k.http;
        form.ini_usesocks = k.socks;
        form.ini_useauth = k.auth;
        form.ini_sport = k.port;
        form.ini_spassword = k.password;
        prompts.informed.clear();
        form.mycheckconnection(true, true);
        EXPECT_EQ(prompts.informed, QStringList({k.message}));
        form.Memo1->clear();
        // The status request must succeed exactly when the connection test succeeded, and the last
        // line of Memo1 shows the matching result text.
        EXPECT_EQ(form.mystopstatus(), k.message == ok);
        const QString last = form.Memo1->toPlainText().split('\n').last();
        EXPECT_EQ(last, k.message == ok ? QString::fromUtf8("# Promena statusa izvršena.")
                                         : QString::fromUtf8("Greška prilikom povezivanja. Proverite vašu internet vezu !"));
    }
    ::close(dead);
}
