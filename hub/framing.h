// Server side of the command channel: lines out end in CR LF, lines in end at LF
// (a CR before it is dropped), payloads are raw bytes announced by a length line.
// Every read has an idle time-out and the whole request a deadline, so a silent or
// slow peer cannot hold a connection for ever.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>

namespace zt::hub {

class TlsStream;

struct ChannelLimits {
    int maxLineBytes = 4096;
    qint64 maxPayloadBytes = 16 * 1024 * 1024;
    int idleTimeoutMs = 30000;
    int requestTimeoutMs = 300000;
};

enum class ReadStatus { Ok, Timeout, Closed, TooLong, Error };
const char *readStatusName(ReadStatus s);

class LineChannel {
public:
    // With `tls` (its handshake done), every byte goes through it.
    LineChannel(int fd, const ChannelLimits &limits, TlsStream *tls = nullptr);
    // Reads one line without its LF (and without a CR just before it).
    ReadStatus readLine(QByteArray &line);
    // Reads exactly n bytes (n checked against the payload cap by the caller).
    ReadStatus readBytes(qint64 n, QByteArray &out);
    // True when bytes beyond what was asked for are already waiting: a payload
    // length that was shorter than what the peer sent.
    bool hasPendingInput();
    // Writes text + CR LF; false when the peer is gone or stops reading.
    bool writeLine(const QByteArray &text);
    // A new whole-request deadline from now: for long dialogues whose peer keeps
    // answering (the progress lines of "sinhronizuj").
    void restartDeadline();
    bool writeRaw(const QByteArray &bytes);
    // Reads must end within `ms` of the start of the request.
    void setDeadline(int ms);
    bool pastDeadline() const;

private:
    ReadStatus fill();
    int fd_;
    TlsStream *tls_;
    ChannelLimits limits_;
    QByteArray buf_;
    std::chrono::steady_clock::time_point started_, deadline_;
};

// Protocol text is 7-bit: bytes above 127 read as '?', as the client does.
QString asciiText(const QByteArray &line);
// Text to send: characters outside printable ASCII become '?', so a reply never
// splits into two lines or carries bytes the client would mangle.
QByteArray asciiLine(const QString &text);
// A payload length line: decimal digits only, at most `max`.
std::optional<qint64> parseByteCount(const QByteArray &line, qint64 max);
// UTF-16LE text without byte-order mark; nullopt for an odd byte count.
std::optional<QString> decodeUtf16Le(const QByteArray &bytes);
QByteArray encodeUtf16Le(const QString &text);
// A database id as the client sends it: 1..10 decimal digits fitting 32 bits unsigned.
std::optional<quint32> parseDatabaseId(const QString &text);
// Table names a site may announce: what MariaDB allows (1..64 characters, no NUL, no
// trailing blank, within the Basic Multilingual Plane).
bool isTableName(const QString &name);
// Text for the log: control characters and backslashes from requests escaped, so a
// request cannot forge or split log lines.
QString escapeControl(const QString &text);
// Table and database names the hub accepts: [A-Za-z0-9_$], 1..64 characters.
bool isPlainIdentifier(const QString &name, int maxLength = 64);

}  // namespace zt::hub
