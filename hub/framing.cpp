/*
 * Reads and writes a line-based command channel on a socket, optionally through a TlsStream, and
 * provides the text checks and conversions its requests use. LineChannel keeps one buffer, buf_:
 * fill appends whatever arrives, readLine and readBytes cut complete pieces off its front, and
 * hasPendingInput looks at what remains. Every wait is bounded twice, by the per-read idle
 * time-out and by the whole-request deadline, which setDeadline or restartDeadline can move. The
 * free functions convert between bytes and QString and validate counts, ids and names.
 */
#include "hub/framing.h"

#include "hub/tls.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zt::hub {

using Clock = std::chrono::steady_clock;

const char *readStatusName(ReadStatus s) {
    switch (s) {
    case ReadStatus::Ok: return "ok";
    case ReadStatus::Timeout: return "time-out";
    case ReadStatus::Closed: return "closed by peer";
    case ReadStatus::TooLong: return "line too long";
    case ReadStatus::Error: return "socket error";
    }
    return "?";
}

// The whole request is timed from construction: the first deadline is requestTimeoutMs after the
// channel is made.
LineChannel::LineChannel(int fd, const ChannelLimits &limits, TlsStream *tls)
    : fd_(fd), tls_(tls), limits_(limits), started_(Clock::now()),
      deadline_(started_ + std::chrono::milliseconds(limits.requestTimeoutMs)) {}

// Counted from construction, not from now, and never later than requestTimeoutMs: with a 300000 ms
// limit, setDeadline(600000) still ends reads 300 s after the start.
void LineChannel::setDeadline(int ms) {
    deadline_ = started_ + std::chrono::milliseconds(std::min(ms, limits_.requestTimeoutMs));
}

bool LineChannel::pastDeadline() const { return Clock::now() >= deadline_; }

// Unlike setDeadline, this counts from now and ignores started_, so each call grants a full
// requestTimeoutMs again.
void LineChannel::restartDeadline() {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.requestTimeoutMs);
}

ReadStatus LineChannel::fill() {
    const auto now = Clock::now();
    if (now >= deadline_) return ReadStatus::Timeout;
    // Each wait is the shorter of the time left and the idle time-out: with 5 s left and a 30000
    // ms idle limit, poll waits 5000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
    const int wait = int(std::min<long long>(left, limits_.idleTimeoutMs));
    if (tls_) {
        // Through TLS, up to 8192 bytes are read into buf_ with the same wait.
        switch (tls_->read(buf_, 8192, wait)) {
        case TlsIo::Ok: return ReadStatus::Ok;
        case TlsIo::Timeout: return ReadStatus::Timeout;
        case TlsIo::Closed: return ReadStatus::Closed;
        case TlsIo::Error: return ReadStatus::Error;
        }
    }
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, wait);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return ReadStatus::Timeout;
    if (r < 0) return ReadStatus::Error;
    char chunk[8192];
    ssize_t n;
    do {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    // A zero-byte recv after poll reported input means the peer closed its end.
    if (n == 0) return ReadStatus::Closed;
    if (n < 0) return ReadStatus::Error;
    buf_.append(chunk, int(n));
    return ReadStatus::Ok;
}

ReadStatus LineChannel::readLine(QByteArray &line) {
    for (;;) {
        const int lf = buf_.indexOf('\n');
        if (lf >= 0) {
            // lf is the line's length without its LF but with any CR: with maxLineBytes 4096, 4096
            // bytes before the LF pass and 4097 do not.
            if (lf > limits_.maxLineBytes) return ReadStatus::TooLong;
            line = buf_.left(lf);
            buf_.remove(0, lf + 1);
            if (line.endsWith('\r')) line.chop(1);
            return ReadStatus::Ok;
        }
        // With no LF yet and the buffer already over the cap, reading stops, so buf_ stays within
        // one chunk of the cap.
        if (buf_.size() > limits_.maxLineBytes) return ReadStatus::TooLong;
        const ReadStatus s = fill();
        if (s != ReadStatus::Ok) return s;
    }
}

ReadStatus LineChannel::readBytes(qint64 n, QByteArray &out) {
    // Bytes already buffered after a line count toward n; anything beyond n stays in buf_ for the
    // next read.
    while (buf_.size() < n) {
        const ReadStatus s = fill();
        if (s != ReadStatus::Ok) return s;
    }
    out = buf_.left(int(n));
    buf_.remove(0, int(n));
    return ReadStatus::Ok;
}

bool LineChannel::hasPendingInput() {
    if (!buf_.isEmpty()) return true;
    // Through TLS, bytes the stream reports as pending count; otherwise one read with no wait is
    // tried, and whatever it gets stays in buf_.
    if (tls_) return tls_->pending() || (tls_->read(buf_, 4096, 0) == TlsIo::Ok && !buf_.isEmpty());
    pollfd p{fd_, POLLIN, 0};
    // poll also reports a closed peer as readable, so a one-byte MSG_PEEK recv tells real data
    // from end of stream without consuming anything.
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool LineChannel::writeRaw(const QByteArray &bytes) {
    if (tls_) return tls_->write(bytes, limits_.idleTimeoutMs) == TlsIo::Ok;
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        pollfd pf{fd_, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&pf, 1, limits_.idleTimeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        // MSG_NOSIGNAL makes a vanished peer fail the send instead of raising SIGPIPE; a short
        // send advances p and loops to poll again.
        const ssize_t n = ::send(fd_, p, size_t(left), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool LineChannel::writeLine(const QByteArray &text) { return writeRaw(text + "\r\n"); }

QString asciiText(const QByteArray &line) {
    QString s;
    s.reserve(line.size());
    for (char c : line) s.append(static_cast<unsigned char>(c) > 127 ? QChar('?') : QChar::fromLatin1(c));
    return s;
}

QByteArray asciiLine(const QString &text) {
    QByteArray out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // CR, LF, tab and every other non-printable or non-ASCII character become '?'.
        out.append(u >= 0x20 && u < 0x7f ? char(u) : '?');
    }
    return out;
}

std::optional<qint64> parseByteCount(const QByteArray &line, qint64 max) {
    // With at most 15 digits, v stays below 10^15, so it cannot overflow qint64 before the max
    // check.
    if (line.isEmpty() || line.size() > 15) return std::nullopt;
    qint64 v = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

std::optional<QString> decodeUtf16Le(const QByteArray &bytes) {
    if (bytes.size() % 2) return std::nullopt;
    QString s(bytes.size() / 2, Qt::Uninitialized);
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData());
    // Low byte first, one code unit per pair of bytes.
    for (int i = 0; i < s.size(); ++i) s[i] = QChar(char16_t(b[2 * i] | (b[2 * i + 1] << 8)));
    return s;
}

QByteArray encodeUtf16Le(const QString &text) {
    QByteArray out;
    out.reserve(text.size() * 2);
    for (QChar c : text) {
        out.append(char(c.unicode() & 0xff));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

std::optional<quint32> parseDatabaseId(const QString &text) {
    // Ten digits reach at most 9999999999, which fits quint64, so the 32-bit check below sees the
    // true value.
    if (text.isEmpty() || text.size() > 10) return std::nullopt;
    quint64 v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        v = v * 10 + quint64(c.unicode() - '0');
    }
    if (v > 0xffffffffull) return std::nullopt;
    return quint32(v);
}

bool isTableName(const QString &name) {
    if (name.isEmpty() || name.size() > 64 || name.endsWith(QLatin1Char(' '))) return false;
    for (QChar c : name)
        if (c.unicode() == 0 || c.isSurrogate()) return false;
    return true;
}

QString escapeControl(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Backslashes are doubled first, so an escape made here cannot be confused with text: LF
        // becomes \x0a, while a literal \x0a becomes \\x0a.
        if (u == '\\') out += QStringLiteral("\\\\");
        else if (u < 0x20 || u == 0x7f) out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else out += c;
    }
    return out;
}

bool isPlainIdentifier(const QString &name, int maxLength) {
    if (name.isEmpty() || name.size() > maxLength) return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                        u == '_' || u == '$';
        if (!ok) return false;
    }
    return true;
}

}  // namespace zt::hub
