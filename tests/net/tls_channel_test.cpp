// TLS on both channels: what the client refuses (another authority, another name,
// expired or not yet valid, a key other than the pinned one, no TLS at all), each
// with one clear log line and no byte of a request sent; what it accepts (the
// authority file, a pinned key alone); FTP checked the same way.
#include "exchange_fixture.h"
#include "line_peer.h"
#include "link/requests.h"
#include "support/action_fixture.h"
#include "support/testcerts.h"

#include <QTemporaryDir>

using namespace zt;
using namespace zt::link;
using namespace zt::test;

namespace {

// The replication password for every refusal case; whatever the outcome, no request bytes may
// reach the peer.
const QString kSecret = QStringLiteral("Tajna-Lozinka-77");

// SetUp fails the test at once unless the shared test TLS services are running, then makes a
// second, untrusted authority inside this test's own temporary directory.
struct TlsCerts : ::testing::Test {
    QTemporaryDir dir;
    // Certificates issued from the test authority pass the client's authority check, so each case
    // varies only the property it refuses on.
    CertFiles trusted{testTls().ca, testTls().caKey};
    CertFiles otherCa;
    void SetUp() override {
        ASSERT_TRUE(testTls().on()) << "start the test services first";
        otherCa = makeCa(dir.path(), "other-ca");
    }
    // A context that cannot be built is reported as a non-fatal failure, and the context is still
    // returned.
    std::shared_ptr<hub::TlsContext> server(const CertFiles &cert) {
        QString error;
        auto ctx = hub::TlsContext::server(cert.cert, cert.key, error);
        EXPECT_TRUE(ctx) << error.toStdString();
        return ctx;
    }
    // `from` and `to` set the validity window relative to now: the expired case passes (-30, -1)
    // and the not-yet-valid case passes (2, 30).
    CertFiles issue(const char *name, const CertFiles &ca, const QStringList &sans, int from = -1, int to = 30) {
        return issueCert(dir.path(), QString::fromLatin1(name), ca, sans, from, to);
    }
};

// The connect result is not checked here; callers inspect `connected()` or the outcome of the
// request.
std::unique_ptr<Session> openTo(quint16 port, const TlsSettings &tls, int connectTimeoutMs = 5000) {
    Route r;
    r.host = QStringLiteral("127.0.0.1");
    r.port = port;
    r.tls = tls;
    auto s = std::make_unique<Session>(r, 5000, connectTimeoutMs);
    s->connect();
    return s;
}

}  // namespace

TEST_F(TlsCerts, ARefusedServerEndsTheRequestWithOneLineAndNothingSent) {
    const QStringList here{"IP:127.0.0.1", "DNS:localhost"};
    // Trusts the test authority but pins the key of a certificate no server presents, so the test
    // server passes the authority and name checks and fails only the pin.
    TlsSettings pinned = testClientTls();
    pinned.pin = hub::publicKeyPin(issue("pin-other", trusted, here).cert);
    // Plain servers: one that answers at once, one that waits for a whole line.
    const LinePeer::Script answers = [](PeerConn &conn) { conn.sendLine("ERR"); };
    // This plain peer never replies, so the client waits out its handshake and reports that the
    // server did not respond.
    const LinePeer::Script waits = [](PeerConn &conn) { conn.readLine(); };
    struct Case {
        const char *what;
        std::shared_ptr<hub::TlsContext> server;  // null: a plain server running `plain`
        TlsSettings client;
        QString reason;
        LinePeer::Script plain = {};
    } cases[] = {
        {"another authority", server(issue("other", otherCa, here)), testClientTls(),
         "sertifikat servera ne potiče od pouzdanog izdavača (tls_ca_file)"},
        {"another name", server(issue("name", trusted, {"DNS:hub.example", "IP:10.9.8.7"})), testClientTls(),
         "sertifikat servera ne glasi na adresu 127.0.0.1"},
        {"expired", server(issue("expired", trusted, here, -30, -1)), testClientTls(),
         "sertifikat servera je istekao"},
        {"not yet valid", server(issue("future", trusted, here, 2, 30)), testClientTls(),
         "sertifikat servera još ne važi"},
        {"another key than the pinned one", testServerTls(), pinned, "javni ključ servera nije onaj iz tls_pin"},
        {"a plain server that answers", nullptr, testClientTls(), "TLS veza nije uspostavljena", answers},
        {"a plain server that waits", nullptr, testClientTls(), "server nije odgovorio na početak TLS veze", waits},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A null context means the peer speaks plain bytes, so the client's TLS handshake meets a
        // server without TLS.
        auto peer = c.server ? std::make_unique<LinePeer>(c.server) : std::make_unique<LinePeer>(LinePeer::Wire::Plain);
        if (c.plain) peer->add(c.plain);
        else peer->add(LinePeer::answer(3, "OK\r\n"));
        TestAction action;
        action.values.replicationId = QStringLiteral("rep1");
        action.values.replicationPass = kSecret;
        // The 1500 ms connect timeout keeps the waiting plain-server case short.
        action.openRequest = [&](Command) { return openTo(peer->port(), c.client, 1500); };
        EXPECT_EQ(checkReplicationUser(action.context()), RequestOutcome::NoConnection);
        // The log's second line must start with this prefix followed by the case's reason, and
        // exactly one log line may mention the broken connection.
        const QString line = QStringLiteral("Veza sa serverom 127.0.0.1:%1 je prekinuta: ").arg(peer->port()) + c.reason;
        EXPECT_EQ(action.lines.filter(QStringLiteral("je prekinuta")).size(), 1) << action.log().toStdString();
        EXPECT_TRUE(action.lines.value(1).startsWith(line)) << action.log().toStdString();
        // The refusal line is followed by the generic connection error and nothing else.
        EXPECT_EQ(action.lines.value(2), QStringLiteral("Greška prilikom povezivanja. Proverite vašu internet vezu !"));
        // Waiting for the connection first makes sure the peer has logged all it received before
        // the bytes are inspected.
        ASSERT_TRUE(peer->waitConnections(1));
        for (const QByteArray &bytes : peer->received()) EXPECT_FALSE(bytes.contains("checkreppuser"));
    }
}

TEST_F(TlsCerts, TheAuthorityFileOrAPinnedKeyAloneAdmitsTheServer) {
    // Signed by the untrusted authority and named for another host, so only the pin can admit this
    // certificate.
    const CertFiles selfMade = issue("self", otherCa, {"DNS:elsewhere.example"});
    TlsSettings pinOnly;
    pinOnly.pin = hub::publicKeyPin(selfMade.cert);
    TlsSettings pinAndCa = testClientTls();
    // Two pins joined by ';': the test server's own key and one it does not present, so matching
    // one of the listed keys is enough.
    pinAndCa.pin = hub::publicKeyPin(testTls().cert) + QStringLiteral(";") + pinOnly.pin;
    struct Case {
        const char *what;
        std::shared_ptr<hub::TlsContext> server;
        TlsSettings client;
    } cases[] = {
        {"the authority file", testServerTls(), testClientTls()},
        // the pin names the key: neither the authority nor the name matters then
        {"a pinned key alone", server(selfMade), pinOnly},
        {"one of two pins and the authority", testServerTls(), pinAndCa},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LinePeer peer(c.server);
        peer.add(LinePeer::answer(1, "OK\r\n"));
        auto s = openTo(peer.port(), c.client);
        // Stops the whole test at the first case that fails to connect, showing the session's
        // error text.
        ASSERT_TRUE(s->connected()) << s->errorText().toStdString();
        s->send(Command::CheckConnection, RequestValues());
        EXPECT_EQ(s->readLine(), "OK");
        s->close();
        ASSERT_TRUE(peer.waitConnections(1));
        // The first bytes the peer received must be exactly the command line, with nothing else
        // ahead of it.
        EXPECT_EQ(peer.received().value(0), QByteArray("checkconnection\r\n"));
    }
}

// FTP: the test server takes TLS only; the client checks its certificate as the
// command channel does, and a refusal is the FTP step's line.
struct TlsFtp : ExchangeFixture {};

TEST_F(TlsFtp, TheFtpServerIsCheckedLikeTheCommandChannel) {
    QTemporaryDir dir;
    const CertFiles otherCa = makeCa(dir.path(), "other-ca");
    // The server address as it appears in the expected FTP refusal lines.
    const QString server = QStringLiteral("127.0.0.1:") + QString::number(options.ftp.port);
    TlsSettings otherAuthority = testClientTls();
    otherAuthority.caFile = otherCa.cert;
    TlsSettings wrongPin = testClientTls();
    // Trusts the right authority but pins the key of the other authority, which the FTP server
    // does not present.
    wrongPin.pin = hub::publicKeyPin(otherCa.cert);
    TlsSettings rightPinOnly;
    // No authority file at all, only the key of the test certificate.
    rightPinOnly.pin = hub::publicKeyPin(testTls().cert);
    struct Case {
        const char *what;
        TlsSettings tls;
        ExchangeEnd end;
        QString line;  // the FTP step's last line; empty when the exchange went through
    } cases[] = {
        {"another authority", otherAuthority, ExchangeEnd::FtpConnect,
         "FTP: Veza sa serverom " + server + " je prekinuta: sertifikat servera ne potiče od pouzdanog izdavača"},
        {"another key than the pinned one", wrongPin, ExchangeEnd::FtpConnect,
         "FTP: Veza sa serverom " + server + " je prekinuta: javni ključ servera nije onaj iz tls_pin"},
        {"the pinned key alone", rightPinOnly, ExchangeEnd::Done, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The action's log is cleared before each case, so `last()` and the line before it belong
        // to this run.
        action->lines.clear();
        options.ftp.tls = c.tls;
        acceptAccounts();
        if (c.line.isEmpty()) quietServer();
        const ExchangeResult r = run();
        EXPECT_EQ(r.end, c.end) << log().toStdString();
        if (!c.line.isEmpty()) {
            // The refusal is the last logged line, and the line before it is the FTP step's
            // generic connection error.
            EXPECT_TRUE(action->lines.last().startsWith(c.line)) << log().toStdString();
            EXPECT_EQ(action->lines.value(action->lines.size() - 2),
                      QStringLiteral("Greška prilikom povezivanja na FTP DOVozo server !"));
        }
    }
}
