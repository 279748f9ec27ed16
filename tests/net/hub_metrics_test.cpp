// The hub's metrics, scraped over HTTP as a monitoring server would.
#include "hub_test_common.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

using namespace zt::test;

namespace {

// Writes the request as given and collects the reply until no data has arrived for 5 s. It returns
// an empty array if the connection fails. The final readAll picks up bytes that arrived after the
// last wait.
QByteArray httpGet(quint16 port, const QByteArray &request) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000)) return {};
    s.write(request);
    s.waitForBytesWritten(5000);
    QByteArray all;
    while (s.waitForReadyRead(5000)) all += s.readAll();
    return all + s.readAll();
}

}  // namespace

TEST(HubMetrics, ScrapeShowsRequestsSitesAndCatalogFigures) {
    QTcpServer probe;
    // Listening on port 0 lets the system choose a free port. The probe is closed so the hub can
    // bind that port for metrics.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 metricsPort = probe.serverPort();
    probe.close();
    auto hub = startHub(QStringLiteral("metrics"), {{"metrics/listen", QStringLiteral("127.0.0.1:%1").arg(metricsPort)}});
    login(*hub);
    // One refused checkreppuser, counted under result "refused".
    EXPECT_EQ(hubRequest(hub->port(), {"checkreppuser", "rep1", "wrong"}).lines, QStringList{"ERR"});
    // A word with a percent sign and a quote; its count must go under command "unknown", not under
    // a label taken from the word.
    hubRequest(hub->port(), {"no-such-word %1 \"x\""});

    const QByteArray reply = httpGet(metricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n")) << reply.constData();
    EXPECT_TRUE(reply.contains("Content-Type: text/plain; version=0.0.4")) << reply.constData();
    // The body starts after the blank line that ends the HTTP headers.
    const QString body = QString::fromUtf8(reply.mid(reply.indexOf("\r\n\r\n") + 4));
    // Each expected line ends in a newline, so a count of 1 cannot match 10 or 11.
    for (const char *line : {"ztrephub_requests_total{command=\"checkreppuser\",result=\"ok\"} 1\n",
                             "ztrephub_requests_total{command=\"checkreppuser\",result=\"refused\"} 1\n",
                             "ztrephub_requests_total{command=\"newcheckztliveuser\",result=\"ok\"} 1\n",
                             "ztrephub_requests_total{command=\"unknown\",result=\"error\"} 1\n",
                             "ztrephub_catalog_up 1\n", "ztrephub_lease_waits_total 0\n",
                             "ztrephub_conflicts_total 0\n", "# TYPE ztrephub_site_rows_applied_total counter\n"})
        EXPECT_TRUE(body.contains(QLatin1String(line))) << line << "\n" << body.toStdString();
    // a peer's word never becomes a series of its own
    EXPECT_FALSE(body.contains("no-such-word"));
    // every sample line: a name, labels in quotes, a number
    const QRegularExpression sample(R"(^[a-z_]+(\{([a-z]+="([^"\\]|\\.)*",?)+\})? -?[0-9.e+]+$)");
    // Comment lines starting with # are skipped; every other line must match the sample pattern.
    for (const QString &l : body.split('\n', Qt::SkipEmptyParts))
        if (!l.startsWith('#')) {
            EXPECT_TRUE(sample.match(l).hasMatch()) << l.toStdString();
        }

    // read-only and nothing else served
    EXPECT_TRUE(httpGet(metricsPort, "POST /metrics HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 405"));
    // Only the /metrics path is served.
    EXPECT_TRUE(httpGet(metricsPort, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404"));
}

TEST(HubMetrics, OffByDefaultAndABadAddressStopsTheStart) {
    auto hub = startHub(QStringLiteral("nometrics"));
    // Without a metrics/listen setting, the hub never logs that metrics are on.
    EXPECT_FALSE(hub->logText().contains("metrics on"));
    // a listen value without a port is refused with the configuration
    HubProcess bad(QStringLiteral("badmetrics"));
    bad.set("metrics/listen", "127.0.0.1");
    QByteArray out;
    // The value has no port; the test expects exit code 2 from the command line tool, because the
    // configuration is refused.
    EXPECT_EQ(bad.cli({"list-sites"}, {}, &out), 2);
}
