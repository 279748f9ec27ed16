// A TCP relay between a client and a server on 127.0.0.1 that records every byte
// each connection carried, both ways: what anyone on the path would see.
#pragma once

#include <QByteArray>
#include <QList>
#include <atomic>
#include <mutex>
#include <thread>

namespace zt::test {

class WireRelay {
public:
    // Listens on a free port of the test range and relays to 127.0.0.1:`target`.
    explicit WireRelay(quint16 target);
    ~WireRelay();
    quint16 port() const { return port_; }

    struct Connection {
        QByteArray up;    // client to server
        QByteArray down;  // server to client
    };
    // Every connection so far (those still open as far as they went).
    QList<Connection> connections();

private:
    void run();
    quint16 target_;
    quint16 port_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    QList<Connection> connections_;
};

}  // namespace zt::test
