// The hub's command ports and TLS: required (the default), optional (TLS and plain
// told apart by the first byte) and off; a hub without a usable certificate does
// not serve; `ztrephub tls-pin` gives the pin a client may trust instead of an
// authority.
#include "hub_test_common.h"
#include "hub/tls.h"
#include "link/channel.h"

using namespace zt;
using namespace zt::link;
using namespace zt::test;

namespace {

TlsSettings plainClient() {
    TlsSettings t;
    t.enabled = false;
    return t;
}

// "checkconnection" over a fresh session: the reply, or why there was none.
QString check(quint16 port, const TlsSettings &tls, bool *tlsRefused = nullptr) {
    Route r;
    r.host = QStringLiteral("127.0.0.1");
    r.port = port;
    r.tls = tls;
    Session s(r, 5000, 5000);
    if (!s.connect()) {
        if (tlsRefused) *tlsRefused = s.tlsRefused();
        return QStringLiteral("no connection: ") + s.errorText();
    }
    try {
        s.send(Command::CheckConnection, RequestValues());
        return s.readLine();
    } catch (const ChannelError &e) {
        return QStringLiteral("closed: ") + e.message();
    }
}

}  // namespace

TEST(HubTls, EachModeServesTheClientsItAllows) {
    struct Case {
        const char *mode;
        bool tlsServed, plainServed;
    } cases[] = {{"required", true, false}, {"optional", true, true}, {"off", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        auto hub = startHub(QStringLiteral("tlsmode"), {{"tls/mode", c.mode}});
        bool refused = false;
        const QString overTls = check(hub->port(), testClientTls(), &refused);
        const QString plain = check(hub->port(), plainClient());
        EXPECT_EQ(overTls == "OK", c.tlsServed) << overTls.toStdString();
        EXPECT_EQ(plain == "OK", c.plainServed) << plain.toStdString();
        // a client that wants TLS from a plain hub says so in its line
        if (!c.tlsServed) {
            EXPECT_TRUE(refused) << overTls.toStdString();
        }
        hub->stop();
        const QString log = hub->logText();
        EXPECT_EQ(log.count(QStringLiteral("checkconnection -> OK")), int(c.tlsServed) + int(c.plainServed))
            << log.toStdString();
        // plain requests are marked where TLS is the rule
        EXPECT_EQ(log.contains(QStringLiteral(", plain)")), QLatin1String(c.mode) == QLatin1String("optional"));
        if (!c.plainServed && c.tlsServed) {
            EXPECT_TRUE(log.contains(QStringLiteral("TLS handshake failed"))) << log.toStdString();
        }
    }
}

TEST(HubTls, WithoutAUsableCertificateTheHubDoesNotServe) {
    struct Case {
        const char *what;
        QString cert, key;
        QString logged;
    } cases[] = {
        {"no certificate", QString(), QString(), "[tls] certificate_file is not set"},
        {"a key of another certificate", testTls().cert, testTls().caKey, "[tls] key_file"},
        {"a missing file", testTls().cert + ".missing", testTls().key, "certificate_file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HubProcess hub(QStringLiteral("tlsbad"));
        hub.set(QStringLiteral("tls/certificate_file"), c.cert);
        hub.set(QStringLiteral("tls/key_file"), c.key);
        QString error;
        EXPECT_FALSE(hub.start(&error));
        EXPECT_TRUE(error.contains(c.logged)) << error.toStdString();
    }
}

TEST(HubTls, ThePinItPrintsAdmitsAClientWithoutTheAuthority) {
    auto hub = startHub(QStringLiteral("tlspin"));
    QByteArray out;
    ASSERT_EQ(hub->cli({QStringLiteral("tls-pin")}, {}, &out), 0);
    EXPECT_EQ(out, zt::hub::publicKeyPin(testTls().cert).toLatin1() + "\n");
    TlsSettings pinOnly;
    pinOnly.pin = QString::fromLatin1(out.trimmed());
    EXPECT_EQ(check(hub->port(), pinOnly), "OK");
}
