/*
 * Runs the wake listener. start binds a socket, opens a stop pipe and starts an accepting thread;
 * each accepted connection gets its own thread, which feeds received bytes to a WakeLineReader and
 * calls onWake once per wake line. A single byte written to the stop pipe makes every poll in
 * those threads return, after which stop joins them all. Connection records sit in conns_ under
 * m_: the accepting loop reaps the finished ones, and stop reaps all of them. open_ and ended_ are
 * atomics that connection threads update.
 */
#include "sync/wakelistener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zt {

// Pulls every complete line out of the buffered bytes; the CR is chopped before the length check,
// so the cap excludes the line end. With a cap of 256, "dosyncnow\r\n" yields one wake. A too-long
// line returns -1 at once, and wakes counted earlier in the same call are not reported.
int WakeLineReader::feed(const char *data, qsizetype size) {
    pending_.append(data, size);
    int wakes = 0;
    for (;;) {
        const qsizetype nl = pending_.indexOf('\n');
        if (nl < 0) break;
        QByteArray line = pending_.left(nl);
        pending_.remove(0, nl + 1);
        if (line.endsWith('\r')) line.chop(1);
        if (line.size() > max_) return -1;
        if (line == kWakeWord) ++wakes;
    }
    // room for one CR before the LF that has not come yet
    if (pending_.size() > max_ + 1) return -1;
    return wakes;
}

// serve owns and closes fd; done is set last, so a finished record's thread has nothing left to do
// but exit.
struct WakeListener::Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

WakeListener::WakeListener() = default;
WakeListener::~WakeListener() { stop(); }

namespace {
// An empty address binds IPv6 any with V6ONLY off, to take IPv4 too. Other addresses must be
// numeric IPv4 or IPv6 literals. Failing socket creation, or a failing bind or listen other than
// EADDRINUSE, falls back to IPv4 any.
int bindSocket(const QString &address, quint16 port, QString &error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET6;
    const QByteArray host = address.toLatin1();
    if (address.isEmpty()) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        a6->sin6_port = htons(port);
        len = sizeof *a6;
    } else if (auto *a4 = reinterpret_cast<sockaddr_in *>(&ss); inet_pton(AF_INET, host.constData(), &a4->sin_addr) == 1) {
        family = AF_INET;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof *a4;
    } else if (auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss); inet_pton(AF_INET6, host.constData(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof *a6;
    } else {
        error = QStringLiteral("Neispravna adresa: ") + address;
        return -1;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && address.isEmpty()) {
        // no IPv6 on this machine: every IPv4 address
        auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
        std::memset(&ss, 0, sizeof ss);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        a4->sin_port = htons(port);
        len = sizeof *a4;
        family = AF_INET;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6 && address.isEmpty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        const int e = errno;
        error = QString::fromLocal8Bit(std::strerror(e));
        ::close(fd);
        // IPv6 switched off on this machine: every IPv4 address instead
        if (address.isEmpty() && family == AF_INET6 && e != EADDRINUSE)
            return bindSocket(QStringLiteral("0.0.0.0"), port, error);
        return -1;
    }
    return fd;
}

// Reports the port the kernel chose when port is 0; 0 when it cannot be read.
quint16 localPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}
}  // namespace

// stop runs first so a restart releases the previous socket and threads. The accepting thread
// starts last, after listenFd_ and stopPipe_ are set, since it reads both.
bool WakeListener::start() {
    stop();
    error_.clear();
    const int fd = bindSocket(address, port, error_);
    if (fd < 0) return false;
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    boundPort_ = localPort(fd);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void WakeListener::stop() {
    if (listenFd_ < 0) return;
    // one byte never read wakes every poll on the pipe, now and later
    const char b = 0;
    (void)!::write(stopPipe_[1], &b, 1);
    // The acceptor is joined first so no connection is added while reap(true) joins them all; the
    // descriptors are closed only after every thread that polls them has ended.
    if (acceptor_.joinable()) acceptor_.join();
    reap(true);
    ::close(listenFd_);
    listenFd_ = -1;
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    stopPipe_[0] = stopPipe_[1] = -1;
    boundPort_ = 0;
}

void WakeListener::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // The one-second timeout lets finished connections be reaped while no new ones arrive.
        if (::poll(p, 2, 1000) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        reap(false);
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A connection over maxConnections is closed right after accept, without a thread.
        if (open_.load() >= limits.maxConnections) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        Conn *raw = c.get();
        ++open_;
        std::lock_guard<std::mutex> lock(m_);
        conns_.push_back(std::move(c));
        // raw stays valid for the thread, because reap frees a Conn only after joining its thread.
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

void WakeListener::serve(Conn *c) {
    WakeLineReader reader(limits.maxLineBytes);
    char buf[512];
    for (;;) {
        pollfd p[2] = {{c->fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // A zero result means idleTimeoutMs passed without a byte; it ends the connection like a
        // readable stop pipe does.
        const int n = ::poll(p, 2, limits.idleTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || p[1].revents) break;  // idle too long, or the listener stops
        const ssize_t got = ::recv(c->fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer closed; an error ends the connection as well.
        if (got <= 0) break;
        const int wakes = reader.feed(buf, got);
        if (wakes < 0) break;
        for (int i = 0; i < wakes; ++i)
            if (onWake) onWake();
    }
    ::close(c->fd);
    --open_;
    ++ended_;
    // Set after the counters, so once reap sees done, openConnections and endedConnections already
    // reflect this connection.
    c->done = true;
}

// Records are collected under m_ and joined outside it. With all set, unfinished threads are
// joined too; they end because the stop pipe stays readable.
void WakeListener::reap(bool all) {
    std::vector<std::unique_ptr<Conn>> finished;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : finished)
        if (c->thread.joinable()) c->thread.join();
}

}  // namespace zt
