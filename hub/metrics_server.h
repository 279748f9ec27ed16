// A small HTTP listener that answers GET /metrics with the hub's metrics; nothing
// else is served and nothing can be changed through it.
#pragma once

#include "hub/config.h"

#include <QString>
#include <thread>

namespace zt::hub {

class MetricsServer {
public:
    explicit MetricsServer(const HubConfig &cfg) : cfg_(cfg) {}
    ~MetricsServer() { stop(); }
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Listens on cfg.metricsListen ("address:port") and serves on a thread of its own.
    bool start(QString &error);
    void stop();
    quint16 port() const { return port_; }

private:
    void loop();
    void serveOne(int fd);
    HubConfig cfg_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    quint16 port_ = 0;
    std::thread thread_;
};

// "address:port" or "[v6 address]:port"; false when unreadable.
bool splitListen(const QString &text, QString &address, quint16 &port);

}  // namespace zt::hub
