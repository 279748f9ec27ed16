// The reference hub `ztrephub` as a child process for tests: a temporary
// configuration on the private MariaDB, ports from ZT_TEST_PORT_BASE, accounts made
// through its own command line, and a small blocking command-channel client.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace zt::test {

class HubProcess {
public:
    // `tag` (a short plain name) keeps this hub's catalog, central databases and
    // central account apart from other tests'; they are dropped first.
    explicit HubProcess(const QString &tag);
    ~HubProcess();

    // "group/key" = value in the configuration, before start().
    void set(const QString &key, const QString &value) { settings_[key] = value; }
    // The key left out: the hub's own default.
    void unset(const QString &key) { settings_.remove(key); }
    // This hub answers the per-site logins of the test FTP server (as registered in
    // ZT_TEST_FTP_AUTH_HUB until it ends): its FTP home is the server's folder of
    // site folders, emptied, in the per-site layout with folders given to nobody.
    // Returns that FTP home.
    QString serveSiteFtp();
    // Writes the configuration, starts `ztrephub serve` and waits until it listens.
    bool start(QString *error = nullptr);
    void stop();   // SIGTERM and wait
    void kill();   // SIGKILL and wait: a crash at whatever point the hub was
    // Runs `ztrephub --config F args...`; returns the exit code.
    int cli(const QStringList &args, const QByteArray &input = {}, QByteArray *output = nullptr);

    quint16 port(int i = 0) const { return ports_.value(i); }
    qint64 pid() const;
    // Resident memory of the running hub in KiB (0 when unknown).
    qint64 residentKiB() const;
    QString configPath() const { return dir_.path() + QStringLiteral("/hub.ini"); }
    QString logText() const;
    QString catalogDb() const { return QStringLiteral("hubt_") + tag_; }
    QString centralPrefix() const { return QStringLiteral("hubc") + tag_ + QLatin1Char('_'); }
    QString centralUser() const { return QStringLiteral("zrh_") + tag_; }
    QString scratchPrefix() const { return QStringLiteral("hubs") + tag_ + QLatin1Char('_'); }

private:
    void writeConfig();
    QString tag_;
    QTemporaryDir dir_;
    QMap<QString, QString> settings_;
    QList<quint16> ports_;
    std::unique_ptr<QProcess> proc_;
    int logRuns_ = 0;
    QString ftpRegistration_;
};

struct HubReply {
    QStringList lines;   // without CR LF
    bool closed = false; // the hub closed the connection (else the wait ran out)
    QByteArray raw;
};

// Connects to 127.0.0.1:port, sends each line + CR LF, then `payload` raw, and reads
// until the hub closes the connection (or `timeoutMs` passes).
HubReply hubRequest(quint16 port, const QList<QByteArray> &lines, const QByteArray &payload = {},
                    int timeoutMs = 10000);
// The same from another loopback address (such as "127.0.0.2").
HubReply hubRequestFrom(const char *source, quint16 port, const QList<QByteArray> &lines,
                        const QByteArray &payload = {}, int timeoutMs = 10000);
// A connection to a test hub for dialogues and raw requests, speaking as the test
// hubs do: TLS (checked against the test CA) when the test services have it, else
// plain. From `source` (a loopback address) when given.
class HubConnection {
public:
    explicit HubConnection(quint16 port, const char *source = nullptr, int handshakeMs = 10000);
    ~HubConnection();
    HubConnection(const HubConnection &) = delete;
    HubConnection &operator=(const HubConnection &) = delete;
    bool ok() const { return ok_; }           // connected (and the handshake done)
    bool connected() const { return fd_ >= 0; }
    // All of `bytes`, waiting up to `ms` for each stall; false when the hub is gone.
    bool send(const QByteArray &bytes, int ms = 10000);
    // What the socket takes now, without waiting: the bytes taken (0: none, -1: gone).
    // After 0, offer the same bytes again.
    qint64 sendSome(const QByteArray &bytes);
    enum class Got { Data, Timeout, Closed };
    // Appends what arrives within `ms` to `buf`.
    Got read(QByteArray &buf, int ms);

private:
    int fd_ = -1;
    bool ok_ = false;
    struct Tls;
    std::unique_ptr<Tls> tls_;
};

// An open TCP connection that sends nothing, not even a TLS handshake (for
// connection caps and busy tests).
int openIdleConnection(quint16 port, const char *source = nullptr);
void closeConnection(int fd);
// Text as the client sends payloads: UTF-16LE, no byte-order mark.
QByteArray utf16le(const QString &text);

}  // namespace zt::test
