/*
 * Implements the command channel: the byte encodings for lines and payloads, the route built from
 * the proxy settings, the fixed command table and the libcurl-based Session. A caller builds a
 * Route, makes a Session, optionally sets wait hooks, then calls connect() and alternates send()
 * and readLine(); close() or the destructor frees the curl handle. libcurl runs in CONNECT_ONLY
 * mode, so it only opens the connection (through any proxy, then TLS), and the session moves raw
 * bytes with curl_easy_send/recv. Every wait is a non-blocking attempt followed by poll on the
 * active socket, cut into slices so a pump can run between them.
 */
#include "link/channel.h"

#include "core/action.h"
#include "core/guard.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

namespace zt::link {

// ---------------------------------------------------------------- text rules

QByteArray encodeLine(const QString &text) {
    QByteArray out;
    out.reserve(text.size() + 2);
    for (QChar c : text) out.append(c.unicode() < 128 ? char(c.unicode()) : '?');
    out.append("\r\n");
    return out;
}

QString decodeLine(const QByteArray &bytes) {
    QString out;
    out.reserve(bytes.size());
    for (char b : bytes) out.append(uchar(b) < 128 ? QChar(uchar(b)) : QChar(u'?'));
    return out;
}

QByteArray encodePayload(const QString &text) {
    QByteArray out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        // Low byte first: "A" (0x0041) gives 41 00. The byte count is always twice the code units,
        // which is what requestLines sends as the length.
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

// ---------------------------------------------------------------- route

quint16 proxyPortOf(const QString &text) {
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    // Anything outside 0..65535 or not a number gives 0; for example "70000" gives 0 and "1080"
    // gives 1080. A proxy port of 0 later makes connect() refuse the route.
    return ok && v >= 0 && v <= 65535 ? quint16(v) : 0;
}

Route buildRoute(const ProxySettings &s, const QString &host, quint16 port,
                 std::optional<SocksVersion> &socksVersion) {
    // The kept version is updated before nosocksproxy is checked, so it carries over even when
    // this route goes direct. When several boxes are ticked, V5 wins over 4A, and 4A over 4.
    if (s.socksver5)
        socksVersion = SocksVersion::V5;
    else if (s.socksver4A)
        socksVersion = SocksVersion::V4A;
    else if (s.socksver4)
        socksVersion = SocksVersion::V4;

    Route r;
    r.host = host;
    r.port = port;
    // "No proxy" overrides both useproxy and usesocks.
    if (s.nosocksproxy) return r;
    if (s.useproxy) {
        r.proxy = ProxyKind::Http;
    } else if (s.usesocks && socksVersion) {
        switch (*socksVersion) {
        case SocksVersion::V4: r.proxy = ProxyKind::Socks4; break;
        case SocksVersion::V4A: r.proxy = ProxyKind::Socks4A; break;
        case SocksVersion::V5: r.proxy = ProxyKind::Socks5; break;
        }
    } else {
        // Neither flag is set, or SOCKS is wanted with no version ever chosen: the route stays
        // direct with no proxy fields.
        return r;
    }
    r.proxyHost = s.sserver;
    r.proxyPort = proxyPortOf(s.sport);
    r.proxyAuth = s.useauth;
    // Credentials are copied only when authentication is ticked, so an unticked box never sends a
    // stored name or password.
    if (s.useauth) {
        r.proxyUser = s.susername;
        r.proxyPassword = s.spassword;
    }
    return r;
}

// ---------------------------------------------------------------- commands

namespace {
using A = Arg;
// The table is built once, on first use. The order of each entry's args is the order of the lines
// on the wire, and readTimeoutMs is that command's own read limit.
const std::vector<CommandSpec> &commandTable() {
    static const std::vector<CommandSpec> table = {
        {Command::CheckConnection, "checkconnection", 30000, {}, false, ReplyKind::OneLine},
        {Command::CheckRepUser, "checkreppuser", 30000, {A::ReplicationId, A::ReplicationPass}, false,
         ReplyKind::OneLine},
        {Command::NewCheckZtLiveUser, "newcheckztliveuser", 30000, {A::DovozoId, A::DovozoPass, A::DatabaseId},
         false, ReplyKind::OneLine},
        {Command::StopStatus, "stopstatus", 30000, {A::DovozoId, A::ReplicationId, A::DatabaseId, A::LocalDb},
         false, ReplyKind::OneLine},
        {Command::ObrisiTblTables, "obrisitbltables", 30000,
         {A::DovozoId, A::ReplicationId, A::DatabaseId, A::LocalDb}, false, ReplyKind::OneLine},
        {Command::CreateDatabaseId, "createdatabaseid", 30000, {}, false, ReplyKind::IdThenStatus},
        {Command::Sinhronizuj, "sinhronizuj", 200000,
         {A::DovozoIdBar, A::DatabaseId, A::DovozoDb, A::ReplicationId, A::DovozoPass, A::ReplicationPass}, false,
         ReplyKind::Streamed},
        {Command::GetMyFileNames, "getmyfilenames", 30000,
         {A::DovozoIdBar, A::DatabaseId, A::DovozoDb, A::ReplicationId, A::DovozoPass, A::ReplicationPass}, false,
         ReplyKind::LinesToHashes},
        {Command::DelFile, "delfile", 200000, {A::FileName}, false, ReplyKind::OneLine},
        {Command::StopReplication, "stop_replication", 60000,
         {A::DovozoId, A::DatabaseId, A::DovozoDb, A::ReplicationId}, false, ReplyKind::OneLine},
        {Command::UpdateTblTables, "updatetbltables", 30000,
         {A::DovozoId, A::DatabaseId, A::DovozoDb, A::ReplicationId, A::PayloadLength, A::Nebitno}, true,
         ReplyKind::OneLine},
        {Command::KreirajBazuITrigere, "kreiraj_bazu_i_trigere", 200000,
         {A::DovozoId, A::DatabaseId, A::DovozoDb, A::ReplicationId, A::PayloadLength, A::BuildNumber}, true,
         ReplyKind::LinesToHashes},
        {Command::InPrijem, "inprijem", 30000, {A::DovozoId, A::ReplicationId, A::DatabaseId, A::DovozoDb}, false,
         ReplyKind::OneLine},
    };
    return table;
}
}  // namespace

const CommandSpec &commandSpec(Command c) {
    for (const CommandSpec &s : commandTable())
        if (s.command == c) return s;
    // Reached only for a Command value that has no table entry.
    throw zt::Failure(QStringLiteral("Unknown command"));
}

bool isSiteDatabaseId(const QString &text) {
    // Only the one form: no blanks, no sign, no leading zero.
    const std::optional<qlonglong> id = zt::parseSiteDatabaseId(text);
    // The text must print back unchanged from the parsed value, so a form such as "007", which
    // would print as "7", is refused.
    return id && text == QString::number(*id);
}

QStringList requestLines(Command c, const RequestValues &v, const QString &payload) {
    QStringList lines;
    for (Arg a : commandSpec(c).args) {
        switch (a) {
        case Arg::ReplicationId: lines << v.replicationId; break;
        case Arg::ReplicationPass: lines << v.replicationPass; break;
        case Arg::DovozoId: lines << v.dovozoId; break;
        case Arg::DovozoIdBar: lines << v.dovozoId + QLatin1Char('|'); break;
        case Arg::DovozoPass: lines << v.dovozoPass; break;
        case Arg::DovozoDb: lines << v.dovozoDb; break;
        case Arg::DatabaseId: lines << v.databaseId; break;
        case Arg::LocalDb: lines << v.localDb; break;
        case Arg::FileName: lines << v.fileName; break;
        // payload.size() counts UTF-16 code units; doubling it gives encodePayload's byte count,
        // for example "abc" gives "6".
        case Arg::PayloadLength: lines << QString::number(qsizetype(payload.size()) * 2); break;
        case Arg::Nebitno: lines << QStringLiteral("nebitno"); break;
        case Arg::BuildNumber: lines << v.buildNumber; break;
        }
    }
    return lines;
}

// ---------------------------------------------------------------- connection

namespace {
void globalInit() {
    static std::once_flag once;
    // call_once keeps curl_global_init to one run per process even when sessions are opened on
    // several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

QByteArray hostPart(const QString &host) {
    // an IPv6 literal goes into the URL in brackets
    return host.contains(QLatin1Char(':')) ? "[" + host.toUtf8() + "]" : host.toUtf8();
}

long curlProxyType(ProxyKind k) {
    switch (k) {
    case ProxyKind::Http: return CURLPROXY_HTTP;
    case ProxyKind::Socks4: return CURLPROXY_SOCKS4;
    case ProxyKind::Socks4A: return CURLPROXY_SOCKS4A;
    case ProxyKind::Socks5: return CURLPROXY_SOCKS5_HOSTNAME;  // the proxy resolves names, as with 4A
    case ProxyKind::Direct: break;
    }
    // connect() calls this only for a proxied route; Direct falls through to a fallback value.
    return CURLPROXY_HTTP;
}

using Clock = std::chrono::steady_clock;

// Marks a wait as busy for its whole length (the busy cursor).
class BusyWait {
public:
    // The busy mark is cleared in the destructor, so it also ends when a wait leaves by exception.
    explicit BusyWait(const WaitHooks &h) : h_(h) {
        if (h_.busy) h_.busy(true);
    }
    ~BusyWait() {
        if (h_.busy) h_.busy(false);
    }
    BusyWait(const BusyWait &) = delete;
    BusyWait &operator=(const BusyWait &) = delete;

private:
    const WaitHooks &h_;
};

// libcurl calls this during its own waits (the connect and the proxy handshake).
int pumpWhileConnecting(void *hooks, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Returning 0 tells libcurl to go on; a nonzero value would abort the connect.
    const auto *h = static_cast<const WaitHooks *>(hooks);
    if (h->pump) h->pump();
    return 0;
}

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to 0..2^30 so the int conversion cannot overflow; 0 means the deadline has passed.
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}
}  // namespace

struct Session::Handle {
    CURL *curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
    int socket() const {
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) return -1;
        // -1 when libcurl reports no usable socket, which connect() treats as a failure.
        return fd == CURL_SOCKET_BAD ? -1 : int(fd);
    }
};

Session::Session(const Route &route, int readTimeoutMs, int connectTimeoutMs)
    : route_(route), readTimeoutMs_(readTimeoutMs), connectTimeoutMs_(connectTimeoutMs) {}

Session::~Session() { close(); }

// Clearing the buffer keeps a partial line from one connection out of the next.
void Session::close() {
    h_.reset();  // curl_easy_cleanup closes the socket
    connected_ = false;
    buffer_.clear();
}

bool Session::connect() {
    // Each call starts from scratch, so calling connect on an open session drops the old
    // connection first.
    close();
    error_.clear();
    tlsRefused_ = false;
    if (route_.proxy != ProxyKind::Direct && (route_.proxyHost.isEmpty() || route_.proxyPort == 0)) {
        // curl would take an empty proxy host for "no proxy" and port 0 for its default
        error_ = QStringLiteral("The proxy host or port is not set.");
        return false;
    }
    globalInit();
    h_ = std::make_unique<Handle>();
    h_->curl = curl_easy_init();
    if (!h_->curl) {
        error_ = QStringLiteral("Out of memory.");
        h_.reset();
        return false;
    }
    CURL *c = h_->curl;
    // With CONNECT_ONLY an https URL makes libcurl do the TLS handshake (after the
    // proxy's tunnel) and curl_easy_send/recv then run inside TLS.
    const QByteArray url = (route_.tls.enabled ? "https://" : "http://") + hostPart(route_.host) + ":" +
                           QByteArray::number(route_.port) + "/";
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    applyTls(c, route_.tls);
    // NOSIGNAL stops libcurl from using signals for its timeouts, which matters on the hub's
    // worker threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h_->errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeoutMs_));
    // The proxy is always set explicitly so that proxy variables of the environment never apply.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    QByteArray proxy, user, password;
    if (route_.proxy == ProxyKind::Direct) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    } else {
        proxy = hostPart(route_.proxyHost) + ":" + QByteArray::number(route_.proxyPort);
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.constData());
        curl_easy_setopt(c, CURLOPT_PROXYTYPE, curlProxyType(route_.proxy));
        if (route_.proxy == ProxyKind::Http) {
            // The CONNECT tunnel lets raw command bytes, not HTTP, pass through an HTTP proxy.
            curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
        } else if (route_.proxy == ProxyKind::Socks5) {
            curl_easy_setopt(c, CURLOPT_SOCKS5_AUTH, long(CURLAUTH_BASIC));
        }
        if (route_.proxyAuth) {
            user = route_.proxyUser.toUtf8();
            password = route_.proxyPassword.toUtf8();
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.constData());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, password.constData());
        }
    }
    if (hooks_.pump) {
        // The progress callback is the only hook that runs during curl_easy_perform, so the pump
        // is installed only for the connect.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &pumpWhileConnecting);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hooks_);
    }
    CURLcode rc;
    {
        BusyWait busy(hooks_);
        rc = curl_easy_perform(c);
    }
    if (hooks_.pump) curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    // The plain-text copy of the proxy password is wiped once libcurl no longer needs it.
    password.fill('\0');
    if (rc != CURLE_OK) {
        // The error buffer carries libcurl's detailed message; the generic code text is the
        // fallback when it is empty.
        error_ = QString::fromUtf8(h_->errbuf[0] ? h_->errbuf : curl_easy_strerror(rc));
        // A server that took the connection and never answered the handshake most
        // likely speaks plain: that is a TLS refusal too. (libcurl keeps no connect
        // times for a failed transfer; its words tell that stage.)
        const bool silentHandshake =
            rc == CURLE_OPERATION_TIMEDOUT && error_.contains(QLatin1String("SSL connection timeout"));
        if (route_.tls.enabled && (isTlsFailure(rc) || silentHandshake)) {
            tlsRefused_ = true;
            error_ = tlsFailureLine(QString::fromUtf8(hostPart(route_.host)) + QLatin1Char(':') +
                                        QString::number(route_.port),
                                    rc, error_);
        }
        h_.reset();
        return false;
    }
    if (h_->socket() < 0) {
        error_ = QStringLiteral("Not connected.");
        h_.reset();
        return false;
    }
    connected_ = true;
    return true;
}

void Session::writeRaw(const QByteArray &bytes) {
    // One deadline, taken from the read time-out, covers the whole write rather than each attempt.
    // A partial send advances `done` and tries again at once.
    if (!connected_) throw ChannelError(QStringLiteral("Not Connected"));
    const auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs_);
    qsizetype done = 0;
    while (done < bytes.size()) {
        size_t n = 0;
        const CURLcode rc = curl_easy_send(h_->curl, bytes.constData() + done, size_t(bytes.size() - done), &n);
        if (rc == CURLE_OK) {
            done += qsizetype(n);
            continue;
        }
        if (rc != CURLE_AGAIN) throw ChannelError(QString::fromUtf8(curl_easy_strerror(rc)));
        const int left = msLeft(deadline);
        if (left == 0) throw ChannelError(QStringLiteral("Write timed out."));
        waitFor(POLLOUT, left);
        // A handler run by the pump may have closed the session during the wait.
        if (!h_) throw ChannelError(QStringLiteral("Not Connected"));
    }
}

void Session::writeLine(const QString &text) { writeRaw(encodeLine(text)); }

void Session::writePayload(const QString &text) {
    const QByteArray bytes = encodePayload(text);
    // The byte length goes first as its own line: "ab" is sent as "4\r\n" followed by the 4
    // payload bytes.
    writeRaw(encodeLine(QString::number(bytes.size())) + bytes);
}

void Session::send(Command c, const RequestValues &v, const QString &payload) {
    const CommandSpec &command = commandSpec(c);
    // The id names the site on the server: never send one that is not an id.
    if (std::find(command.args.begin(), command.args.end(), Arg::DatabaseId) != command.args.end() &&
        !isSiteDatabaseId(v.databaseId))
        throw zt::Failure(QStringLiteral("Neispravan Database ID: '") + v.databaseId + QStringLiteral("' !"));
    QByteArray out = encodeLine(QString::fromLatin1(command.word));
    for (const QString &line : requestLines(c, v, payload)) out += encodeLine(line);
    // No length line is added here; tables with a payload carry the length among their args
    // (PayloadLength).
    if (command.payload) out += encodePayload(payload);
    writeRaw(out);
}

QString Session::readLine() {
    timedOut_ = false;
    if (!connected_) throw ChannelError(QStringLiteral("Not Connected"));
    const auto deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs_);
    char chunk[8192];
    for (;;) {
        // Bytes after the newline stay in buffer_ for the next call, so replies that arrive
        // together are split correctly.
        const qsizetype nl = buffer_.indexOf('\n');
        if (nl >= 0) {
            QByteArray line = buffer_.left(nl);
            buffer_.remove(0, nl + 1);
            if (line.endsWith('\r')) line.chop(1);
            if (line.size() > kMaxLineBytes) throw ChannelError(QStringLiteral("Max line length exceeded."));
            return decodeLine(line);
        }
        // room for one CR before the LF that has not come yet
        if (buffer_.size() > kMaxLineBytes + 1) throw ChannelError(QStringLiteral("Max line length exceeded."));
        size_t n = 0;
        const CURLcode rc = curl_easy_recv(h_->curl, chunk, sizeof chunk, &n);
        if (rc == CURLE_OK) {
            // A successful receive of zero bytes means the peer closed the connection.
            if (n == 0) {
                close();
                throw ChannelError(QStringLiteral("Connection Closed Gracefully."));
            }
            buffer_.append(chunk, qsizetype(n));
            continue;
        }
        if (rc != CURLE_AGAIN) {
            close();
            throw ChannelError(QString::fromUtf8(curl_easy_strerror(rc)));
        }
        const int left = msLeft(deadline);
        if (left == 0) {
            // what has come of the line stays for the next read
            timedOut_ = true;
            // timedOut_ lets the caller tell this empty result from an empty line the server
            // really sent.
            return QString();
        }
        waitFor(POLLIN, left);
        // a handler run by the pump may have closed the session
        if (!h_) throw ChannelError(QStringLiteral("Not Connected"));
    }
}

// Without a pump this is a plain sleep. With one, it sleeps in slices of at most sliceMs (at least
// 1) and pumps after each: 120 ms with 50 ms slices gives 50, 50 and 20.
void pauseWith(const WaitHooks &hooks, int ms) {
    if (!hooks.pump) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    BusyWait busy(hooks);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (int left = ms; left > 0; left = msLeft(deadline)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, std::max(1, hooks.sliceMs))));
        hooks.pump();
    }
}

void Session::waitFor(short events, int ms) {
    // The poll result is not passed on, because callers simply retry the send or receive. Without
    // a pump there is one poll for the whole time. With a pump, any nonzero poll result (ready or
    // error) ends the wait; otherwise the pump runs between slices until the deadline or until the
    // session is closed.
    pollfd p{h_->socket(), events, 0};
    if (!hooks_.pump) {
        ::poll(&p, 1, ms);
        return;
    }
    BusyWait busy(hooks_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int slice = std::min(msLeft(deadline), std::max(1, hooks_.sliceMs));
        if (::poll(&p, 1, slice) != 0) return;
        hooks_.pump();
        if (!h_ || msLeft(deadline) == 0) return;
    }
}

}  // namespace zt::link
