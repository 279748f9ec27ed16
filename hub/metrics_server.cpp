/*
 * Runs a one-thread HTTP/1.1 listener that answers GET or HEAD /metrics with the metrics text and
 * closes each connection after one answer. start parses the configured address, opens the
 * listening socket, records the bound port, creates a stop pipe and only then starts loop. stop
 * writes a byte into that pipe to wake loop's poll, joins the thread and closes the descriptors.
 * loop serves one connection at a time through serveOne, which reads a bounded request head,
 * checks method and path, opens a fresh catalog connection and sends the rendered metrics; a slow
 * client delays later ones until its five seconds run out.
 */
#include "hub/metrics_server.h"

#include "hub/catalog.h"
#include "hub/metrics.h"
#include "hub/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zt::hub {

namespace {
// Total budget for reading one request head, counted from the start of serveOne, not per read.
constexpr int kRequestTimeoutMs = 5000;
// Reading stops at this size even without a blank line, and the request line is then parsed from
// what arrived.
constexpr int kMaxRequestBytes = 8192;

void sendAll(int fd, const QByteArray &bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE; on an error or a
        // zero return the rest is dropped, as the connection is closed right after.
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0) return;
        done += n;
    }
}

// Content-Length always gives the body's real size, so a HEAD answer, sent without a body, reports
// the length a GET would receive.
QByteArray response(const char *status, const QByteArray &body, const char *type, bool withBody) {
    return QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
           (withBody ? body : QByteArray());
}
}  // namespace

bool splitListen(const QString &text, QString &address, quint16 &port) {
    // Splitting at the last colon keeps the colons of an IPv6 address: "[::1]:9100" gives "::1"
    // and 9100. colon <= 0 rejects text with no colon and text like ":9100" whose address is
    // empty.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    address = text.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']'))) address = address.mid(1, address.size() - 2);
    bool ok = false;
    // An empty or non-numeric port fails toUInt, so "host:" and "host:x" are rejected, and so is
    // 70000 by the range check.
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535 || address.isEmpty()) return false;
    port = quint16(p);
    return true;
}

bool MetricsServer::start(QString &error) {
    QString address;
    quint16 port = 0;
    if (!splitListen(cfg_.metricsListen, address, port)) {
        error = QStringLiteral("bad [metrics] listen: ") + cfg_.metricsListen;
        return false;
    }
    listenFd_ = listenOn(address, port, error);
    if (listenFd_ < 0) {
        error = QStringLiteral("metrics: ") + error;
        return false;
    }
    // Reads the bound address back, so port() reports the port the socket really has rather than
    // the configured text.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(ss).sin6_port
                                           : reinterpret_cast<sockaddr_in &>(ss).sin_port);
    // If the pipe cannot be made, the listener is closed again, so a failed start leaves no
    // descriptor open.
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        error = QStringLiteral("cannot start the metrics listener");
        return false;
    }
    // The thread starts only once every descriptor exists, because loop reads listenFd_ and
    // stopPipe_[0] without locking.
    thread_ = std::thread(&MetricsServer::loop, this);
    return true;
}

void MetricsServer::stop() {
    // The wake-up byte is written only when a thread runs, and the descriptors are closed after
    // the join, so loop never polls a closed descriptor; resetting them to -1 makes a second stop,
    // such as the destructor's, do nothing.
    if (thread_.joinable()) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], &c, 1);
        thread_.join();
    }
    for (int *fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void MetricsServer::loop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the pipe, hang-up included, ends the loop before another connection is
        // accepted.
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);  // the listener never blocks
        // A failed accept, such as a client that reset before being accepted, only leads back to
        // poll.
        if (c < 0) continue;
        serveOne(c);
        ::close(c);
    }
}

void MetricsServer::serveOne(int fd) {
    // One request at a time, each bounded in time and size: a scrape is small.
    QByteArray request;
    // The deadline is fixed once and each poll waits only for the time left, so a client sending
    // many small pieces cannot stretch the read past five seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    // Both CRLF and bare LF blank lines end the head.
    while (!request.contains("\r\n\r\n") && !request.contains("\n\n") && request.size() < kMaxRequestBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A timeout, a poll error or a closed connection drops the client without any answer.
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return;
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, int(n));
    }
    // The request line runs to the first LF, with its CR trimmed, and is split at single spaces;
    // value() gives an empty array for a missing part, so an empty line answers 405.
    const QList<QByteArray> first = request.left(request.indexOf('\n')).trimmed().split(' ');
    const QByteArray method = first.value(0), target = first.value(1);
    const bool head = method == "HEAD";
    if (method != "GET" && !head) {
        sendAll(fd, response("405 Method Not Allowed", "only GET\n", "text/plain", true));
        return;
    }
    // A query string is accepted, so "/metrics?x=1" is served like "/metrics", while "/metricsx"
    // gets 404.
    if (target != "/metrics" && !target.startsWith("/metrics?")) {
        sendAll(fd, response("404 Not Found", "see /metrics\n", "text/plain", !head));
        return;
    }
    // Each scrape opens its own catalog connection; when that fails, renderMetrics gets null and
    // reports the catalog down, and the error text is not used.
    Catalog catalog(cfg_);
    QString error;
    const bool open = catalog.open(error);
    const QByteArray body = renderMetrics(hubMetrics(), open ? &catalog.db() : nullptr).toUtf8();
    sendAll(fd, response("200 OK", body, "text/plain; version=0.0.4; charset=utf-8", !head));
}

}  // namespace zt::hub
