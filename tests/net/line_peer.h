// Test peers for the command channel: a scripted line server that records every
// byte it receives, and a small SOCKS 4A proxy (dante has no 4A). Both listen on
// 127.0.0.1 on ports of this tree's range (ZT_TEST_PORT_BASE + 10..39). The line
// server speaks TLS with the test services' certificate, as the hubs of the tests
// do (the recorded bytes are those inside TLS), unless made plain.
#pragma once

#include "hub/tls.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zt::test {

// A socket bound on a free port of the range (listening when `listen` is true).
// A bound socket that does not listen stands for a server that is down.
int bindFreePort(bool listen, quint16 &port);

// One accepted connection as the script sees it.
class PeerConn {
public:
    // With `tls`, its handshake done, every byte goes through it.
    explicit PeerConn(int fd, const std::atomic<bool> &stop, std::unique_ptr<hub::TlsStream> tls = nullptr);
    ~PeerConn();
    // A line without its LF (a CR stays); empty with eof() set when the client closed.
    QByteArray readLine();
    QByteArray readBytes(int n);
    void send(const QByteArray &bytes);
    void sendLine(const QByteArray &text) { send(text + "\r\n"); }
    // Sends `chunk` over and over, whole, up to `total` bytes or until the client stops
    // taking them (closed, or nothing taken for `stallMs`); the bytes it took.
    qint64 sendRepeated(const QByteArray &chunk, qint64 total, int stallMs = 5000);
    // Ends the server's side of the talk; the client then reads end of stream.
    void closeWrite();
    bool eof() const { return eof_; }
    // Reads until the client closes (recording); false when it had not within `ms`.
    bool drain(int ms);
    QByteArray received;

private:
    bool fill(int ms);
    int fd_;
    const std::atomic<bool> &stop_;
    std::unique_ptr<hub::TlsStream> tls_;
    QByteArray pending_;
    bool eof_ = false;
};

// The test services' certificate as a server offers it.
std::shared_ptr<hub::TlsContext> testServerTls();

class LinePeer {
public:
    using Script = std::function<void(PeerConn &)>;
    enum class Wire { Tls, Plain };
    explicit LinePeer(Wire wire = Wire::Tls);
    // TLS with another certificate (tests of what the client refuses).
    explicit LinePeer(std::shared_ptr<hub::TlsContext> tls);
    ~LinePeer();
    quint16 port() const { return port_; }
    // Scripts for the next connections, one each, in order; `fallback` after them.
    void add(Script s);
    void setFallback(Script s);
    // Waits until `n` connections have ended (the client closed after the script).
    bool waitConnections(int n, int ms = 20000);
    int connections();
    QList<QByteArray> received();   // raw bytes of each ended connection
    QList<bool> closedByClient();   // whether the client closed it (after the script)
    // Why each TLS handshake that failed did (the script did not run for those).
    QStringList handshakeErrors();

    // Reads `lines` request lines, then sends `reply` as it is.
    static Script answer(int lines, const QByteArray &reply);

private:
    void run();
    std::shared_ptr<hub::TlsContext> tls_;
    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    QStringList handshakeErrors_;
    std::deque<Script> scripts_;
    Script fallback_;
    QList<QByteArray> received_;
    QList<bool> closed_;
};

// SOCKS 4A: takes the target's name from the request (only names of this machine
// are served) and relays both ways. Records the user id and name of each request.
class Socks4aProxy {
public:
    Socks4aProxy();
    ~Socks4aProxy();
    quint16 port() const { return port_; }
    QList<QByteArray> names();
    QList<QByteArray> userIds();

private:
    void run();
    void serve(int client);
    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    QList<QByteArray> names_, users_;
};

}  // namespace zt::test
