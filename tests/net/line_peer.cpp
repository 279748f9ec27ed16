/*
 * Runs small loopback servers for the network tests, each on its own thread. bindFreePort takes
 * the first port of a 30-port window that binds. Each server binds a listening socket there in its
 * constructor, then starts a thread that polls it every 100 ms, so the destructor's stop_ ends the
 * loop within one poll before join. The line server wraps each accepted socket in a PeerConn,
 * after a TLS handshake when it has a context. It runs the next queued script, or else the
 * fallback, waits for the client to close, then records the bytes and the close flag under the
 * mutex and wakes waiters. PeerConn keeps unread bytes in pending_ and every byte read in
 * received. Its reads give up after a time limit, at end of stream or when the shared stop flag is
 * set.
 */
#include "line_peer.h"

#include "support/testenv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace zt::test {

namespace {
using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped at zero. A negative poll timeout means waiting without
// limit, so the clamp keeps every wait bounded.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// True only when poll reports an event within ms; a timeout (0) and a poll error (-1) both count
// as not readable. A hangup also makes poll return an event, so a closed peer reads as readable
// and the following recv returns 0.
bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}
}  // namespace

// Tries base+10 through base+39 in order; with the default base of 24000 that is 24010..24039. The
// first port that binds (and listens, when asked) is written to port, and its descriptor is
// returned for the caller to close. When all 30 fail it throws.
int bindFreePort(bool listen, quint16 &port) {
    const int base = qEnvironmentVariableIsSet("ZT_TEST_PORT_BASE") ? qEnvironmentVariableIntValue("ZT_TEST_PORT_BASE")
                                                                    : 24000;
    for (int p = base + 10; p <= base + 39; ++p) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // a port held for "server down" must not be shared by anyone who binds it later
        if (listen) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without listen the bind alone is enough, which leaves a port that refuses every
        // connection attempt.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && (!listen || ::listen(fd, 16) == 0)) {
            port = quint16(p);
            return fd;
        }
        ::close(fd);
    }
    throw std::runtime_error("no free test port in the range");
}

// The context is built on the first call, in a thread-safe function-local static, and the same
// pointer is shared by every later caller. If the lambda throws, the static stays uninitialised
// and the next call tries again.
std::shared_ptr<hub::TlsContext> testServerTls() {
    static const std::shared_ptr<hub::TlsContext> ctx = [] {
        if (!testTls().on()) throw std::runtime_error("ZT_TEST_TLS_CERT is not set: start the test services");
        QString error;
        auto c = hub::TlsContext::server(testTls().cert, testTls().key, error);
        if (!c) throw std::runtime_error(error.toStdString());
        return c;
    }();
    return ctx;
}

// ---------------------------------------------------------------- PeerConn

PeerConn::PeerConn(int fd, const std::atomic<bool> &stop, std::unique_ptr<hub::TlsStream> tls)
    : fd_(fd), stop_(stop), tls_(std::move(tls)) {}

PeerConn::~PeerConn() = default;

// Waits for one batch of incoming bytes and appends it to both pending_ and received. Returns
// false when ms runs out, when stop_ is set, or at end of stream (which also sets eof_). Each wait
// is capped at 100 ms so the stop flag is checked at least that often.
bool PeerConn::fill(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (tls_ && !stop_) {
        const qsizetype before = pending_.size();
        // The read appends into pending_, so the bytes that just arrived are the part past
        // `before`; only those are copied into the record.
        const hub::TlsIo r = tls_->read(pending_, 65536, std::min(100, msLeft(deadline)));
        if (r == hub::TlsIo::Ok) {
            received.append(pending_.mid(before));
            return true;
        }
        // Any TLS result other than Ok or Timeout is taken as the end of the stream, so later
        // reads return at once.
        if (r != hub::TlsIo::Timeout) {
            eof_ = true;
            return false;
        }
        // A 100 ms slice ran out with time still left; another slice is tried until the whole
        // deadline is spent.
        if (msLeft(deadline) == 0) return false;
    }
    // Reached only without TLS. The TLS loop returns from every pass and leaves only when stop_ is
    // set, which also ends this loop.
    while (!stop_) {
        if (!waitReadable(fd_, std::min(100, msLeft(deadline)))) {
            if (msLeft(deadline) == 0) return false;
            continue;
        }
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // recv gives 0 on an orderly close and a negative value on error; both are treated as end
        // of stream.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        pending_.append(buf, int(n));
        received.append(buf, int(n));
        return true;
    }
    return false;
}

// Returns the bytes before the first LF and removes them together with the LF. For example,
// pending "USER\r\nPASS" gives "USER\r" and leaves "PASS". A partial line stays in pending_. Empty
// is returned both for an empty line and when no line arrives in 30 s; eof() tells only the closed
// case apart.
QByteArray PeerConn::readLine() {
    for (;;) {
        const int nl = int(pending_.indexOf('\n'));
        if (nl >= 0) {
            QByteArray line = pending_.left(nl);
            pending_.remove(0, nl + 1);
            return line;
        }
        if (eof_ || !fill(30000)) return QByteArray();
    }
}

// May return fewer than n bytes at end of stream, after a 30 s wait without data, or on stop, so
// callers must check the size (serve does this with the 8-byte header).
QByteArray PeerConn::readBytes(int n) {
    while (pending_.size() < n)
        if (eof_ || !fill(30000)) break;
    QByteArray out = pending_.left(n);
    pending_.remove(0, out.size());
    return out;
}

// TLS hands the whole buffer to the stream with a 30 s limit and ignores the result. The plain
// path loops because send may take only part of the buffer, and stops silently on an error or on
// 0. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void PeerConn::send(const QByteArray &bytes) {
    if (tls_) {
        tls_->write(bytes, 30000);
        return;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0) return;
        done += n;
    }
}

// `at` is where the next byte comes from in chunk, so the stream is chunk repeated end to end. For
// example, a 10-byte chunk with total 25 goes out as 10, 10 and 5 bytes, ending with at = 5. The
// return value counts the bytes each write or send reported as taken, and it is 0 at once when
// total <= 0.
qint64 PeerConn::sendRepeated(const QByteArray &chunk, qint64 total, int stallMs) {
    qint64 sent = 0;
    qsizetype at = 0;  // within the chunk: whole chunks go out one after another
    while (tls_ && sent < total && !stop_) {
        // records of up to 16 KiB: a client that stops taking them leaves one unsent
        const qsizetype want = qsizetype(std::min<qint64>({chunk.size() - at, total - sent, 16384}));
        if (tls_->write(chunk.mid(at, want), stallMs) != hub::TlsIo::Ok) break;
        sent += want;
        at = (at + want) % chunk.size();
    }
    // Waits up to stallMs for room to write; no room in time, an error or a hangup ends the loop.
    // The send is non-blocking, so a nearly full buffer takes what fits, and EAGAIN goes back to
    // poll.
    while (!tls_ && sent < total && !stop_) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, stallMs) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
        const size_t want = size_t(std::min<qint64>(chunk.size() - at, total - sent));
        const ssize_t n = ::send(fd_, chunk.constData() + at, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        sent += n;
        at = (at + n) % chunk.size();
    }
    return sent;
}

// Sends the TLS close_notify first so the client sees a proper TLS end, then half-closes the TCP
// write side. Reading still works, so drain can record what the client sends afterwards.
void PeerConn::closeWrite() {
    if (tls_) tls_->closeNotify();
    ::shutdown(fd_, SHUT_WR);
}

// Keeps filling (and recording) until end of stream, the deadline or stop. It returns true only
// when the client actually closed; a timeout returns false.
bool PeerConn::drain(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!eof_ && msLeft(deadline) > 0 && !stop_) fill(msLeft(deadline));
    return eof_;
}

// ---------------------------------------------------------------- LinePeer

LinePeer::LinePeer(Wire wire) : LinePeer(wire == Wire::Tls ? testServerTls() : nullptr) {}

// A null tls means plain TCP. The port is bound before the thread starts, so port() is valid as
// soon as the constructor returns and run can use fd_.
LinePeer::LinePeer(std::shared_ptr<hub::TlsContext> tls) : tls_(std::move(tls)) {
    fd_ = bindFreePort(true, port_);
    thread_ = std::thread([this] { run(); });
}

// run and the PeerConn reads of the current connection check stop_ at least every 100 ms, so join
// returns after the current step. The listening socket is closed only once the thread no longer
// uses it.
LinePeer::~LinePeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

// Taken under the mutex because run pops scripts on the server thread.
void LinePeer::add(Script s) {
    std::lock_guard<std::mutex> l(m_);
    scripts_.push_back(std::move(s));
}

// The fallback is copied for each connection that finds the queue empty, so it can serve any
// number of them; an empty Script runs nothing.
void LinePeer::setFallback(Script s) {
    std::lock_guard<std::mutex> l(m_);
    fallback_ = std::move(s);
}

// Serves one connection at a time. The next accept happens only after the current connection is
// drained and closed, so a second client meanwhile waits in the listen backlog.
void LinePeer::run() {
    while (!stop_) {
        if (!waitReadable(fd_, 100)) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::unique_ptr<hub::TlsStream> tls;
        if (tls_) {
            tls = std::make_unique<hub::TlsStream>(c, tls_);
            // A failed handshake still adds an empty received entry and closed=true, so it counts
            // in connections() and waitConnections(). It takes no script from the queue, which
            // stays for the next connection. handshakeErrors_ grows only here, so its indices do
            // not match those of received_.
            if (!tls->handshake(10000)) {
                // the client refused the certificate (or spoke no TLS): no script runs, none is used up
                std::lock_guard<std::mutex> l(m_);
                handshakeErrors_ << tls->error();
                received_ << QByteArray();
                closed_ << true;
                tls.reset();
                ::close(c);
                cv_.notify_all();
                continue;
            }
        }
        Script s;
        {
            std::lock_guard<std::mutex> l(m_);
            // Queued scripts go first, in the order add was called; only when the queue is empty
            // does a copy of the fallback run.
            if (!scripts_.empty()) {
                s = std::move(scripts_.front());
                scripts_.pop_front();
            } else {
                s = fallback_;
            }
        }
        // PeerConn's destructor is defaulted and does not close fd_, so run closes c itself after
        // draining.
        PeerConn conn(c, stop_, std::move(tls));
        if (s) s(conn);
        // After the script, waits up to 60 s for the client to close. The result becomes this
        // connection's closedByClient entry, and all bytes read during the script and the drain
        // are in conn.received.
        const bool closed = conn.drain(60000);
        ::close(c);
        {
            // Results are published only after the connection has ended, so waiters that are woken
            // see complete entries.
            std::lock_guard<std::mutex> l(m_);
            received_ << conn.received;
            closed_ << closed;
        }
        cv_.notify_all();
    }
}

// Counts every ended connection since construction, failed handshakes included. For example, after
// seven requests waitConnections(7) is true as soon as the seventh has been recorded, or false
// once ms has passed.
bool LinePeer::waitConnections(int n, int ms) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return received_.size() >= n; });
}

int LinePeer::connections() {
    std::lock_guard<std::mutex> l(m_);
    return int(received_.size());
}

QList<QByteArray> LinePeer::received() {
    std::lock_guard<std::mutex> l(m_);
    return received_;
}

QList<bool> LinePeer::closedByClient() {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
}

QStringList LinePeer::handshakeErrors() {
    std::lock_guard<std::mutex> l(m_);
    return handshakeErrors_;
}

// The request lines are read and thrown away, and the reply is sent unchanged. If the client
// closes early, readLine returns empty at once and the reply is still sent.
LinePeer::Script LinePeer::answer(int lines, const QByteArray &reply) {
    return [lines, reply](PeerConn &c) {
        for (int i = 0; i < lines; ++i) c.readLine();
        c.send(reply);
    };
}

// ---------------------------------------------------------------- Socks4aProxy

Socks4aProxy::Socks4aProxy() {
    // Same start-up order as LinePeer: the port is bound before the thread that accepts on it
    // starts.
    fd_ = bindFreePort(true, port_);
    thread_ = std::thread([this] { run(); });
}

Socks4aProxy::~Socks4aProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

QList<QByteArray> Socks4aProxy::names() {
    std::lock_guard<std::mutex> l(m_);
    return names_;
}

QList<QByteArray> Socks4aProxy::userIds() {
    std::lock_guard<std::mutex> l(m_);
    return users_;
}

// Handles one client at a time; the next accept waits until the relay of the current one has
// ended.
void Socks4aProxy::run() {
    while (!stop_) {
        if (!waitReadable(fd_, 100)) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        serve(c);
        ::close(c);
    }
}

// Expects the 8-byte SOCKS4 header: version 4, command 1, the port big-endian, then a 4-byte
// address. The user id follows, ended by a NUL, and for 4A the host name, ended by another NUL.
// For example, the header 04 01 1F 90 00 00 00 01 gives port 8080 and marks the request as named.
void Socks4aProxy::serve(int client) {
    PeerConn in(client, stop_);
    const QByteArray head = in.readBytes(8);
    // A short header, or anything other than a version-4 connect, is dropped without a reply; run
    // then closes the socket.
    if (head.size() < 8 || head[0] != 4 || head[1] != 1) return;
    const quint16 port = quint16((uchar(head[2]) << 8) | uchar(head[3]));
    const bool named = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;  // 0.0.0.x: 4A
    // Reads one byte at a time up to a NUL, which it leaves out. End of stream or a timeout also
    // ends it, returning what was read so far.
    auto readZ = [&] {
        QByteArray s;
        for (QByteArray b = in.readBytes(1); b.size() == 1 && b[0] != 0; b = in.readBytes(1)) s += b;
        return s;
    };
    const QByteArray user = readZ();
    const QByteArray name = named ? readZ() : QByteArray();
    {
        std::lock_guard<std::mutex> l(m_);
        users_ << user;
        // Both lists get one entry per request that passed the header check, so their indices
        // match. A request that carries an address instead of a name is recorded as "(no name)".
        names_ << (named ? name : QByteArray("(no name)"));
    }
    // SOCKS4 replies are 8 bytes: 0, then the status (0x5B refused, 0x5A granted), with the port
    // and address left zero.
    const char refused[8] = {0, 0x5B, 0, 0, 0, 0, 0, 0};
    if (!named || (name != "localhost" && name != "127.0.0.1")) {
        in.send(QByteArray(refused, 8));
        return;
    }
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A target that refuses the connection, such as a port from bindFreePort(false), also gets the
    // refusal reply.
    if (::connect(up, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(up);
        in.send(QByteArray(refused, 8));
        return;
    }
    const char granted[8] = {0, 0x5A, 0, 0, 0, 0, 0, 0};
    in.send(QByteArray(granted, 8));
    // Each side that has data is read once and forwarded whole to the other side with a single
    // send. A recv of 0 or less, or a short send, ends the relay. Hangups and errors also wake the
    // poll, so they surface through recv.
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[65536];
    while (!stop_) {
        // The 100 ms timeout lets stop_ end the relay even while both sides are quiet.
        if (::poll(p, 2, 100) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) done = true;
        }
        if (done) break;
    }
    ::close(up);
}

}  // namespace zt::test
