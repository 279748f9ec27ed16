// The wake-up listener: a small TCP server through which another program asks for
// a cycle at once by sending the line "dosyncnow".
//
// One thread accepts, one thread per connection reads lines (up to LF, a CR before
// it dropped, bytes as ASCII) and calls onWake for each line that is exactly
// "dosyncnow". Nothing is ever sent back. The listener is reachable from the
// network, so a line longer than the cap closes its connection, connections over
// the cap are closed at once and a connection silent for the idle time-out is
// closed. onWake runs on a connection thread: it must only hand the request on.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zt {

inline constexpr quint16 kWakePort = 1235;
inline const QByteArray kWakeWord = QByteArrayLiteral("dosyncnow");

struct WakeLimits {
    int maxLineBytes = 256;     // without the line end
    int maxConnections = 16;    // open at once
    int idleTimeoutMs = 60000;  // no byte for this long closes the connection
};

// Splits a connection's bytes into lines; counts the wake words among them.
class WakeLineReader {
public:
    explicit WakeLineReader(int maxLineBytes) : max_(maxLineBytes) {}
    // Takes the next bytes; the number of "dosyncnow" lines completed by them, or
    // -1 when a line is over the cap (the connection is to be closed).
    int feed(const char *data, qsizetype size);

private:
    int max_;
    QByteArray pending_;
};

class WakeListener {
public:
    WakeListener();
    ~WakeListener();
    WakeListener(const WakeListener &) = delete;
    WakeListener &operator=(const WakeListener &) = delete;

    QString address;          // empty: every local address (IPv6 and IPv4)
    quint16 port = kWakePort; // 0: any free port (tests), see boundPort()
    WakeLimits limits;
    std::function<void()> onWake;

    // Binds and starts accepting; false (errorText() says why) when the port cannot be bound.
    bool start();
    // Stops accepting, closes every connection and waits for their threads.
    void stop();
    bool listening() const { return listenFd_ >= 0; }
    quint16 boundPort() const { return boundPort_; }
    QString errorText() const { return error_; }
    int openConnections() const { return open_.load(); }
    // Connections whose reading has ended (their wake requests all handed on).
    int endedConnections() const { return ended_.load(); }

private:
    struct Conn;
    void acceptLoop();
    void serve(Conn *c);
    void reap(bool all);

    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    quint16 boundPort_ = 0;
    QString error_;
    std::thread acceptor_;
    std::mutex m_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::atomic<int> open_{0};
    std::atomic<int> ended_{0};
};

}  // namespace zt
