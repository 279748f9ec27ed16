// The hub's listener: accepts on every command port, serves each connection on a
// thread of its own (one request per connection), and dispatches by command word.
#pragma once

#include "hub/catalog.h"
#include "hub/central_accounts.h"
#include "hub/config.h"
#include "hub/framing.h"
#include "hub/tls.h"
#include "hub/siteauth.h"

#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <vector>
#include <mutex>
#include <unordered_map>

namespace zt::hub {

// One line of the hub's log on standard error (time, then the text with control
// characters escaped); any thread, also one that outlives the Hub object.
void writeHubLog(const QString &line);

class Hub;

// One request being served. Handlers read their argument lines from `args`, may
// write any number of reply lines (and, for dialogues, read more lines from `ch`).
struct Request {
    Hub &hub;
    LineChannel &ch;
    QString peer;        // peer address, no port
    quint16 port = 0;    // the hub port it came in on
    QString command;
    QStringList args;
    QByteArray payload;
    QString logIds;      // IDs for the log line (never a password)
    QString outcome;     // what happened, for the log line
    RequestAuth auth;              // the token form's part
    SiteKey site;                  // set by the check of requests that name a DOVozo database
    std::optional<Tenant> tenant;  // its central database

    Catalog &catalog();  // opened on first use; throws DbError when it cannot
    void reply(const QString &line) { ch.writeLine(asciiLine(line)); }
    std::unique_ptr<Catalog> catalog_;
};

// A listening TCP socket on address:port (non-blocking, close-on-exec, address
// reused); -1 with `error` set when it cannot be had.
int listenOn(const QString &address, quint16 port, QString &error);

using Handler = void (*)(Request &);
// Checks the argument lines before a payload is read: empty when the request may go
// on, else why not (for the log; the reply is the command's failure lines).
using Precheck = QString (*)(Request &);

struct CommandSpec {
    const char *word;
    int argLines;           // lines after the command word
    int lengthArg;          // index of the payload length line, -1 without a payload
    QStringList failure;    // the reply when the request cannot be served
    Handler handler;
    int deadlineMs;         // the whole request, from connect (capped by the configuration)
    Precheck precheck = nullptr;
};

// The command table (commands.cpp).
const QVector<CommandSpec> &commandTable();
const CommandSpec *findCommand(const QString &word);

// Successful account checks, by peer address, for the requests that carry no
// password: they are served only for accounts checked from the same address lately.
class RecentLogins {
public:
    void note(const QString &key);
    bool recent(const QString &key, int windowSec);
private:
    std::mutex m_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// Requests per address within the last minute (for "createdatabaseid").
class RateLimit {
public:
    bool allow(const QString &peer, int perMinute);
private:
    std::mutex m_;
    std::unordered_map<std::string, std::vector<std::chrono::steady_clock::time_point>> seen_;
};

// Bytes that all payloads being read at once may hold together.
class ByteBudget {
public:
    explicit ByteBudget(qint64 total) : left_(total) {}
    bool take(qint64 n);
    void give(qint64 n);
private:
    std::mutex m_;
    qint64 left_;
};

// Bounds the password checks running at once (each may take tens of megabytes).
class Gate {
public:
    explicit Gate(int n) : free_(n) {}
    void enter();
    void leave();
private:
    std::mutex m_;
    std::condition_variable cv_;
    int free_;
};

class Hub {
public:
    explicit Hub(const HubConfig &cfg);
    // Prepares the catalog and the central account, listens and serves until SIGINT
    // or SIGTERM. Returns the process exit code (3 when a port cannot be bound).
    int serve();

    const HubConfig &config() const { return cfg_; }
    int openRequests() const { return open_.load(); }
    RecentLogins &logins() { return logins_; }
    RateLimit &databaseIdRate() { return idRate_; }
    CentralAccounts &central() { return central_; }
    const QByteArray &tokenKey() const { return tokenKey_; }
    bool checkPassword(const QString &password, const QString &hash);
    void log(const QString &line) { writeHubLog(line); }

private:
    void serveConnection(int fd, const QString &peer, quint16 port);
    // The TLS handshake, or none for a plain connection the configuration allows;
    // false when the connection must end (logged).
    bool openTls(int fd, const QString &peer, quint16 port, std::unique_ptr<TlsStream> &tls);
    // Sends what is left, drains the peer briefly, closes and counts the connection out.
    void endConnection(int fd, const QString &peer, TlsStream *tls);
    void leavePeer(const QString &peer);
    void finishRequest(Request &r, const CommandSpec *command, const QString &problem);
    HubConfig cfg_;
    std::shared_ptr<TlsContext> tls_;   // null when the ports speak plain only
    std::atomic<int> open_{0};
    std::mutex drainMutex_;
    std::condition_variable drained_;
    RecentLogins logins_;
    RateLimit idRate_;
    ByteBudget payloadBudget_;
    std::mutex peersMutex_;
    std::unordered_map<std::string, int> perAddress_;   // open connections by address
    Gate hashGate_;
    CentralAccounts central_;
    QByteArray tokenKey_;   // signs the tokens of the account checks
};

}  // namespace zt::hub
