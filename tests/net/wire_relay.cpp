#include "wire_relay.h"

#include "line_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace zt::test {

// fd_ and port_ are set before the thread starts, so run() always polls a bound listener.
WireRelay::WireRelay(quint16 target) : target_(target) {
    fd_ = bindFreePort(true, port_);
    thread_ = std::thread([this] { run(); });
}

// run() checks stop_ after each poll, whose wait is at most 100 ms, so the join waits about that
// long; fd_ is closed only after the join, so run() never polls a closed descriptor.
WireRelay::~WireRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

// Taken under m_, so a chunk being appended is never seen half-written.
QList<WireRelay::Connection> WireRelay::connections() {
    std::lock_guard<std::mutex> l(m_);
    return connections_;
}

// One poll loop for the listener and every open pair, so that connections made one
// after another or side by side are all carried.
void WireRelay::run() {
    // A pair stays in the list until both directions have seen end of stream or an error.
    struct Pair {
        int client, server;
        int index;  // in connections_
        bool open[2] = {true, true};  // client->server, server->client
    };
    std::vector<Pair> pairs;
    while (!stop_) {
        // Layout of the poll set: entry 0 is the listener, and pair i has its client at 1+2i and
        // its server at 2+2i.
        std::vector<pollfd> p{{fd_, POLLIN, 0}};
        for (const Pair &q : pairs) {
            p.push_back({q.client, short(q.open[0] ? POLLIN : 0), 0});
            p.push_back({q.server, short(q.open[1] ? POLLIN : 0), 0});
        }
        if (::poll(p.data(), nfds_t(p.size()), 100) <= 0) continue;
        // The pair accepted just below has no entries in p yet.
        const size_t polled = pairs.size();  // a pair accepted below waits for the next poll
        if (p[0].revents & POLLIN) {
            const int c = ::accept(fd_, nullptr, nullptr);
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(target_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Both sockets are closed and no record is made when the accept, the socket or the
            // blocking connect to the target fails.
            if (c >= 0 && s >= 0 && ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                std::lock_guard<std::mutex> l(m_);
                connections_.append(Connection{});
                // index stays valid because connections_ only ever grows.
                pairs.push_back({c, s, int(connections_.size()) - 1});
            } else {
                if (c >= 0) ::close(c);
                if (s >= 0) ::close(s);
            }
        }
        for (size_t i = 0; i < polled; ++i) {
            Pair &q = pairs[i];
            for (int dir = 0; dir < 2; ++dir) {
                const pollfd &from = p[1 + 2 * i + size_t(dir)];
                // POLLHUP and POLLERR are taken too, so a hang-up reaches recv, returns n <= 0 and
                // closes that direction.
                if (!q.open[dir] || !(from.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[65536];
                const ssize_t n = ::recv(from.fd, buf, sizeof buf, 0);
                const int to = dir == 0 ? q.server : q.client;
                // End of stream on one side becomes a half-close toward the other side, while the
                // reverse direction keeps flowing.
                if (n <= 0) {
                    q.open[dir] = false;
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> l(m_);
                    (dir == 0 ? connections_[q.index].up : connections_[q.index].down).append(buf, int(n));
                }
                // Partial sends are resumed; a failing send drops the rest of this chunk.
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t k = ::send(to, buf + sent, size_t(n - sent), MSG_NOSIGNAL);
                    if (k <= 0) break;
                    sent += k;
                }
            }
        }
        // Walks backwards so that erase does not shift pairs not yet checked.
        for (size_t i = pairs.size(); i-- > 0;)
            if (!pairs[i].open[0] && !pairs[i].open[1]) {
                ::close(pairs[i].client);
                ::close(pairs[i].server);
                pairs.erase(pairs.begin() + long(i));
            }
    }
    // Pairs still open when stop_ is set are closed here.
    for (const Pair &q : pairs) {
        ::close(q.client);
        ::close(q.server);
    }
}

}  // namespace zt::test
