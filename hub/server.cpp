/*
 * Runs the hub's TCP front end. serve() sets up TLS, password hashing and the catalog, opens a
 * non-blocking listening socket per configured port, and polls them together with a self-pipe that
 * SIGINT and SIGTERM write to. Each accepted connection is counted overall and per peer address,
 * then handed to a detached thread running serveConnection. That thread reads the command line,
 * its argument lines and a length-announced payload, runs the command's precheck and handler, and
 * logs one line. endConnection undoes the counts and wakes serve(), which on stop waits up to ten
 * seconds for open requests to finish.
 */
#include "hub/server.h"

#include "hub/metrics.h"
#include "hub/metrics_server.h"
#include "hub/passwords.h"
#include "hub/sitefolders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <algorithm>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zt::hub {

namespace {
// Self-pipe: the signal handler only writes one byte to the write end, and the poll loop in
// serve() watches the read end.
int g_stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_stopPipe[1], &c, 1);
}

QString peerAddress(const sockaddr_storage &ss) {
    char buf[INET6_ADDRSTRLEN] = {0};
    // The address family decides how the storage is reinterpreted; any other family yields an
    // empty string.
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

// The command word as it may appear in the log: printable and short.
QString printable(const QByteArray &raw) {
    // Only the first 40 bytes pass through asciiText and asciiLine; a longer word gets "..."
    // appended.
    QString s = QString::fromLatin1(asciiLine(asciiText(raw.left(40))));
    if (raw.size() > 40) s += QStringLiteral("...");
    return s;
}
}  // namespace

// Accepts only numeric hosts and ports, so no name lookup happens, and binds the first result.
// Returns the listening descriptor, which is non-blocking and close-on-exec with a backlog of 128,
// or -1 with `error` set.
int listenOn(const QString &address, quint16 port, QString &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const QByteArray host = address.toLatin1(), service = QByteArray::number(port);
    if (getaddrinfo(host.constData(), service.constData(), &hints, &res) != 0 || !res) {
        error = QStringLiteral("bad listen address ") + address;
        return -1;
    }
    const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    // SO_REUSEADDR lets a restarted hub bind the port while connections of the old one still
    // linger.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        error = QStringLiteral("cannot listen on %1:%2: %3").arg(address).arg(port).arg(QString::fromLocal8Bit(strerror(errno)));
        if (fd >= 0) ::close(fd);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    return fd;
}

Catalog &Request::catalog() {
    // The catalog connection is opened on first use and kept for the rest of the request; a
    // failure throws DbError, which serveConnection reports as a database error.
    if (!catalog_) {
        auto c = std::make_unique<Catalog>(hub.config());
        QString error;
        if (!c->open(error)) throw DbError(0, QStringLiteral("catalog unreachable: ") + error);
        catalog_ = std::move(c);
    }
    return *catalog_;
}

const CommandSpec *findCommand(const QString &word) {
    // Linear search with an exact, case-sensitive match of the word.
    for (const CommandSpec &c : commandTable())
        if (word == QLatin1String(c.word)) return &c;
    return nullptr;
}

void RecentLogins::note(const QString &key) {
    std::lock_guard<std::mutex> l(m_);
    const auto now = std::chrono::steady_clock::now();
    // The map is only scanned once it holds more than 10000 keys, so a note is otherwise one
    // insert; a key noted again just gets the new time.
    if (seen_.size() > 10000)   // forget the oldest half-day's worth at most
        for (auto it = seen_.begin(); it != seen_.end();)
            it = now - it->second > std::chrono::hours(12) ? seen_.erase(it) : std::next(it);
    seen_[key.toStdString()] = now;
}

bool RecentLogins::recent(const QString &key, int windowSec) {
    std::lock_guard<std::mutex> l(m_);
    const auto it = seen_.find(key.toStdString());
    // A key counts as recent when it was noted no more than windowSec seconds ago.
    return it != seen_.end() && std::chrono::steady_clock::now() - it->second <= std::chrono::seconds(windowSec);
}

// Sliding one-minute window per peer: times older than a minute are dropped, and a refused call
// records nothing. Example: with perMinute 3 and calls at 0 s, 10 s and 20 s, a call at 30 s is
// refused, and one at 61 s is allowed because the 0 s entry has aged out.
bool RateLimit::allow(const QString &peer, int perMinute) {
    std::lock_guard<std::mutex> l(m_);
    const auto now = std::chrono::steady_clock::now();
    const auto old = [&](std::chrono::steady_clock::time_point t) { return now - t > std::chrono::minutes(1); };
    // Past 10000 peers, every peer whose latest call is over a minute old is forgotten.
    if (seen_.size() > 10000)
        for (auto it = seen_.begin(); it != seen_.end();)
            it = (it->second.empty() || old(it->second.back())) ? seen_.erase(it) : std::next(it);
    auto &times = seen_[peer.toStdString()];
    times.erase(std::remove_if(times.begin(), times.end(), old), times.end());
    if (int(times.size()) >= perMinute) return false;
    times.push_back(now);
    return true;
}

bool ByteBudget::take(qint64 n) {
    std::lock_guard<std::mutex> l(m_);
    // All or nothing: a request for more than is left takes nothing. give must later return the
    // same n.
    if (n > left_) return false;
    left_ -= n;
    return true;
}

void ByteBudget::give(qint64 n) {
    std::lock_guard<std::mutex> l(m_);
    left_ += n;
}

void Gate::enter() {
    std::unique_lock<std::mutex> l(m_);
    // Counting semaphore: waits until a slot is free; leave() unlocks before notifying one waiter.
    cv_.wait(l, [this] { return free_ > 0; });
    --free_;
}

void Gate::leave() {
    {
        std::lock_guard<std::mutex> l(m_);
        ++free_;
    }
    cv_.notify_one();
}

Hub::Hub(const HubConfig &cfg)
    : cfg_(cfg), payloadBudget_(cfg.payloadBudgetBytes), hashGate_(cfg.hashParallel), central_(cfg_) {}

bool Hub::checkPassword(const QString &password, const QString &hash) {
    // At most hashParallel verifications run at once; others wait in the gate.
    hashGate_.enter();
    const bool ok = verifyPassword(password, hash);
    hashGate_.leave();
    return ok;
}

void writeHubLog(const QString &line) {
    static std::mutex logMutex;
    // The timestamp and escaped text are built outside the lock, and only the write and flush are
    // serialised, so lines from different threads never interleave.
    const QByteArray text =
        QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + ' ' + escapeControl(line).toUtf8() + '\n';
    std::lock_guard<std::mutex> l(logMutex);
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

// Returns 2 when TLS cannot be set up, 1 when hashing, the catalog, the central accounts or the
// stop pipe fail, 3 when a port or the metrics listener cannot be opened, and 0 after a stop in
// which every request finished.
int Hub::serve() {
    if (cfg_.tls.mode != TlsMode::Off) {
        if (cfg_.tls.certificateFile.isEmpty()) {
            log(QStringLiteral("[tls] certificate_file is not set: give the hub a certificate and key,"
                               " or set [tls] mode=off to serve plain connections"));
            return 2;
        }
        QString error;
        tls_ = TlsContext::server(cfg_.tls.certificateFile, cfg_.tls.keyFile, error);
        if (!tls_) {
            log(QStringLiteral("[tls] ") + error);
            return 2;
        }
    }
    if (!initPasswordHashing({cfg_.hashOpsLimit, cfg_.hashMemLimitKiB})) {
        log(QStringLiteral("cannot initialise libsodium"));
        return 1;
    }
    {
        // The admin catalog lives only in this block, so its connection closes before listening
        // begins.
        Catalog admin(cfg_);
        QString error;
        if (!admin.openAndPrepare(error)) {
            log(QStringLiteral("catalog database: ") + error);
            return 1;
        }
        try {
            central_.prepare(admin.db());
        } catch (const DbError &e) {
            log(QStringLiteral("cannot prepare the central database accounts: ") + e.message());
            return 1;
        }
        try {
            tokenKey_ = loadTokenKey(admin.db());
            for (const QString &line : adoptSharedFiles(dataFolders(cfg_), admin.db())) log(line);
        } catch (const DbError &e) {
            log(QStringLiteral("cannot prepare the catalog: ") + e.message());
            return 1;
        }
    }
    QVector<int> fds;
    QVector<quint16> bound;
    for (quint16 port : cfg_.ports) {
        QString error;
        const int fd = listenOn(cfg_.listenAddress, port, error);
        if (fd < 0) {
            log(error);
            // A port that cannot be opened closes those already opened, and the hub does not
            // start.
            for (int f : fds) ::close(f);
            return 3;
        }
        fds.append(fd);
        bound.append(port);
    }
    // Off unless configured; stops with the hub (its destructor joins the thread).
    std::unique_ptr<MetricsServer> metrics;
    if (!cfg_.metricsListen.isEmpty()) {
        metrics = std::make_unique<MetricsServer>(cfg_);
        QString error;
        if (!metrics->start(error)) {
            log(error);
            for (int f : fds) ::close(f);
            return 3;
        }
        log(QStringLiteral("metrics on %1 (port %2)").arg(cfg_.metricsListen).arg(metrics->port()));
    }

    // The pipe exists before the handlers are installed, so the handler always has a write end to
    // use.
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0) return 1;
    // With SIGPIPE ignored, writing to a peer that has gone returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    QStringList portText;
    for (quint16 p : bound) portText << QString::number(p);
    const char *const modes[] = {"TLS", "TLS or plain", "plain"};
    log(QStringLiteral("listening on %1 ports %2 (%3)")
            .arg(cfg_.listenAddress, portText.join(QLatin1Char(' ')), QLatin1String(modes[int(cfg_.tls.mode)])));
    if (!cfg_.readyFile.isEmpty()) {
        // The ports go to a temporary name first and are renamed into place, so a reader never
        // sees a half-written ready file.
        const QString tmp = cfg_.readyFile + QStringLiteral(".tmp");
        QFile f(tmp);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(portText.join(QLatin1Char(' ')).toLatin1() + '\n');
            f.close();
            QFile::remove(cfg_.readyFile);
            QFile::rename(tmp, cfg_.readyFile);
        }
    }

    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    // The stop pipe is added last, so pfds.back() is always it.
    pfds.push_back({g_stopPipe[0], POLLIN, 0});
    for (;;) {
        for (auto &p : pfds) p.revents = 0;
        // No time-out; a signal interrupting poll retries, and the byte the handler wrote then
        // ends the loop.
        const int r = ::poll(pfds.data(), nfds_t(pfds.size()), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A stop takes precedence over connections pending in the same wake-up.
        if (pfds.back().revents) break;
        for (int i = 0; i < fds.size(); ++i) {
            if (!(pfds[size_t(i)].revents & POLLIN)) continue;
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            const int c = ::accept4(fds[i], reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC);
            // A failed accept, including a connection that vanished before it was taken, is
            // skipped.
            if (c < 0) continue;
            const QString peer = peerAddress(ss);
            if (open_.load() >= cfg_.maxConnections) {
                // Logged before the close, so whoever sees the refusal finds its line.
                log(QStringLiteral("peer=%1 port=%2 refused: %3 connections open").arg(peer).arg(bound[i]).arg(open_.load()));
                ::close(c);
                continue;
            }
            int fromPeer = 0;
            {
                // The count is read and raised under one lock, so two accepts from one peer cannot
                // both pass the limit. Example: with the limit at 2 and 2 open, fromPeer reads 2,
                // nothing is added, and the connection is refused.
                std::lock_guard<std::mutex> l(peersMutex_);
                fromPeer = perAddress_[peer.toStdString()];
                if (fromPeer < cfg_.maxConnectionsPerAddress) ++perAddress_[peer.toStdString()];
            }
            if (fromPeer >= cfg_.maxConnectionsPerAddress) {
                log(QStringLiteral("peer=%1 port=%2 refused: %3 connections open from this address")
                        .arg(peer).arg(bound[i]).arg(fromPeer));
                ::close(c);
                continue;
            }
            // Counted before the thread starts, so the decrement in endConnection always has a
            // matching increment.
            ++open_;
            try {
                std::thread(&Hub::serveConnection, this, c, peer, bound[i]).detach();
            } catch (const std::system_error &) {
                // If no thread can be started, both counts are undone here, since endConnection
                // will not run.
                leavePeer(peer);
                --open_;
                log(QStringLiteral("peer=%1 port=%2 refused: no thread").arg(peer).arg(bound[i]));
                ::close(c);
            }
        }
    }
    // Closing the listeners stops new connections; the wait below is woken by each endConnection.
    for (int fd : fds) ::close(fd);
    log(QStringLiteral("stopping; waiting for %1 open requests").arg(open_.load()));
    std::unique_lock<std::mutex> l(drainMutex_);
    if (!drained_.wait_for(l, std::chrono::seconds(10), [this] { return open_.load() == 0; })) {
        // Requests still running would outlive the process's static data: leave now.
        log(QStringLiteral("%1 requests still open; leaving without them").arg(open_.load()));
        std::_Exit(0);
    }
    return 0;
}

void Hub::leavePeer(const QString &peer) {
    std::lock_guard<std::mutex> l(peersMutex_);
    const auto it = perAddress_.find(peer.toStdString());
    if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
}

// Sends the command's failure lines only for a known command, since an unknown one has already
// replied ERR; a problem replaces whatever outcome the handler set.
void Hub::finishRequest(Request &r, const CommandSpec *command, const QString &problem) {
    if (!problem.isEmpty()) {
        if (command)
            for (const QString &line : command->failure) r.reply(line);
        r.outcome = problem;
    }
}

bool Hub::openTls(int fd, const QString &peer, quint16 port, std::unique_ptr<TlsStream> &tls) {
    // Returns true with `tls` left empty for a plain connection; without a TLS context every
    // connection is plain.
    if (!tls_) return true;
    if (cfg_.tls.mode == TlsMode::Optional) {
        // A TLS client speaks first with a handshake record (type 22); a command word
        // never starts with that byte.
        pollfd p{fd, POLLIN, 0};
        char first = 0;
        // MSG_PEEK leaves the byte for whichever reader follows. A time-out or failed read falls
        // through to the handshake.
        if (::poll(&p, 1, cfg_.channel.idleTimeoutMs) > 0 && ::recv(fd, &first, 1, MSG_PEEK) == 1 && first != 0x16)
            return true;
    }
    tls = std::make_unique<TlsStream>(fd, tls_);
    // The handshake is bounded by the idle time-out.
    if (tls->handshake(cfg_.channel.idleTimeoutMs)) return true;
    log(QStringLiteral("peer=%1 port=%2 TLS handshake failed: %3").arg(peer).arg(port).arg(tls->error()));
    return false;
}

// Steps run in order: TLS, the command line and auth form under the idle deadline, argument lines
// under the command's deadline, precheck, payload budget, payload, handler. The first problem
// skips every later step, and every path ends through endConnection.
void Hub::serveConnection(int fd, const QString &peer, quint16 port) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<TlsStream> tls;
    if (!openTls(fd, peer, port, tls)) {
        endConnection(fd, peer, nullptr);
        return;
    }
    LineChannel ch(fd, cfg_.channel, tls.get());
    Request r{*this, ch, peer, port, {}, {}, {}, {}, {}, {}, {}, {}, nullptr};
    const CommandSpec *command = nullptr;
    QString problem;
    QByteArray line;
    // Until the command word is known, only the idle time-out applies.
    ch.setDeadline(cfg_.channel.idleTimeoutMs);
    ReadStatus s = ch.readLine(line);
    if (s == ReadStatus::Ok) s = readAuthForm(ch, r.auth, line);   // the token form's lines first
    if (s != ReadStatus::Ok) {
        r.command = QStringLiteral("-");
        problem = QStringLiteral("no command (%1)").arg(QLatin1String(readStatusName(s)));
    } else {
        r.command = printable(line);
        command = findCommand(asciiText(line));
        if (!command) {
            r.reply(QStringLiteral("ERR"));
            problem = QStringLiteral("unknown command");
        } else {
            ch.setDeadline(command->deadlineMs);
        }
    }
    qint64 payloadBytes = -1;
    bool budgetTaken = false;
    if (command) {
        for (int i = 0; i < command->argLines && problem.isEmpty(); ++i) {
            s = ch.readLine(line);
            if (s != ReadStatus::Ok) {
                problem = QStringLiteral("request line %1: %2").arg(i + 1).arg(QLatin1String(readStatusName(s)));
                break;
            }
            if (i == command->lengthArg) {
                // The length is bounded by maxPayloadBytes; a command without a length line leaves
                // payloadBytes at -1, so no payload is read.
                const auto n = parseByteCount(line, cfg_.channel.maxPayloadBytes);
                if (!n) problem = QStringLiteral("bad payload length");
                else payloadBytes = *n;
            }
            r.args << asciiText(line);
        }
        // Who may send a payload is decided before a byte of it is read.
        if (problem.isEmpty() && command->precheck) {
            try {
                problem = command->precheck(r);
            } catch (const DbError &e) {
                problem = QStringLiteral("database error %1: %2").arg(e.code()).arg(e.message());
            }
        }
        // A zero-length payload takes nothing from the budget.
        if (problem.isEmpty() && payloadBytes > 0) {
            budgetTaken = payloadBudget_.take(payloadBytes);
            if (!budgetTaken) problem = QStringLiteral("payload refused: too many payload bytes being read at once");
        }
        // A length of zero still reads zero bytes and then refuses any further input already
        // waiting.
        if (problem.isEmpty() && payloadBytes >= 0) {
            s = ch.readBytes(payloadBytes, r.payload);
            if (s != ReadStatus::Ok)
                problem = QStringLiteral("payload shorter than its length (%1)").arg(QLatin1String(readStatusName(s)));
            else if (ch.hasPendingInput())
                problem = QStringLiteral("payload longer than its length");
        }
        if (problem.isEmpty()) {
            try {
                command->handler(r);
            } catch (const DbError &e) {
                problem = QStringLiteral("database error %1: %2").arg(e.code()).arg(e.message());
            } catch (const std::exception &e) {
                problem = QStringLiteral("error: ") + QString::fromLocal8Bit(e.what());
            }
        }
    }
    // The payload's memory is released before its bytes go back to the shared budget.
    r.payload.clear();
    r.payload.squeeze();
    if (budgetTaken) payloadBudget_.give(payloadBytes);
    finishRequest(r, command, problem);
    // Counted under the table's word only: a peer's words never become new series.
    hubMetrics().noteRequest(command ? QLatin1String(command->word) : QStringLiteral("unknown"),
                             requestResult(r.outcome, problem));
    // Measured from the start of the thread, so the TLS handshake counts.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log(QStringLiteral("peer=%1 port=%2 %3%4%5 -> %6 (%7 ms%8)")
            .arg(peer).arg(port).arg(r.auth.wrapped ? QStringLiteral("[token] ") : QString(), r.command,
                                      r.logIds.isEmpty() ? QString() : QLatin1Char(' ') + r.logIds,
                                      r.outcome.isEmpty() ? QStringLiteral("done") : r.outcome)
            .arg(ms)
            .arg(tls || !tls_ ? QString() : QStringLiteral(", plain")));
    // The catalog connection closes before open_ drops, so it is gone before serve() can return.
    r.catalog_.reset();
    endConnection(fd, peer, tls.get());
}

void Hub::endConnection(int fd, const QString &peer, TlsStream *tls) {
    // TLS close_notify is sent before the socket is half-closed.
    if (tls) tls->closeNotify();
    // Half-close and drain what the peer still sends, so the reply is not lost to
    // a reset when a request carried more bytes than it announced.
    ::shutdown(fd, SHUT_WR);
    const auto drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Draining stops after 1 MiB, 500 ms, a 100 ms wait with no data, or the peer closing.
    for (qint64 drained = 0; drained < (1 << 20) && std::chrono::steady_clock::now() < drainUntil;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) break;
        char sink[4096];
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) break;
        drained += n;
    }
    ::close(fd);
    leavePeer(peer);
    {
        // Decremented under drainMutex_, so the wait predicate in serve() cannot miss the wake-up.
        std::lock_guard<std::mutex> l(drainMutex_);
        --open_;
    }
    drained_.notify_all();
}

}  // namespace zt::hub
