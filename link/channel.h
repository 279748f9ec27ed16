// The command channel to the replication server: routes, the table of commands,
// line framing and one request connection. No widgets; the window's methods in
// form_channel.cpp / form_requests.cpp drive it.
#pragma once

#include "core/buildconfig.h"
#include "core/guard.h"
#include "link/tls.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zt::link {

// ---------------------------------------------------------------- text rules

// Longest reply line accepted, in bytes, without its terminator.
constexpr int kMaxLineBytes = 16384;
// The three command ports of the server ("Server 1" .. "Server 3").
constexpr std::array<quint16, 3> kServerPorts = {2432, 2433, 2434};
// How long a request may take to reach the server (through its proxy, if any).
// Without one a proxy that accepts and then says nothing would hold the window forever.
constexpr int kConnectTimeoutMs = 20000;

// Request line bytes: 7-bit ASCII ("?" for every UTF-16 code unit above 127), then CR LF.
QByteArray encodeLine(const QString &text);
// Reply line text: every byte above 127 reads as "?".
QString decodeLine(const QByteArray &bytes);
// A payload: its text as UTF-16LE, no byte-order mark.
QByteArray encodePayload(const QString &text);

// A failure of the channel that ends the sending action (peer closed, line too
// long, write failed). Its text goes to the standard error box.
class ChannelError : public zt::Failure {
public:
    using zt::Failure::Failure;
};

// ---------------------------------------------------------------- route

enum class ProxyKind { Direct, Http, Socks4, Socks4A, Socks5 };
enum class SocksVersion { V4, V4A, V5 };

// Where one request connects and through what. Credentials are filled only when
// the user asked for them to be offered.
struct Route {
    QString host;
    quint16 port = kServerPorts[0];
    ProxyKind proxy = ProxyKind::Direct;
    QString proxyHost;
    quint16 proxyPort = 0;
    QString proxyUser;
    QString proxyPassword;
    bool proxyAuth = false;
    // TLS to the server (inside the proxy's tunnel): the deployment file's.
    TlsSettings tls = zt::buildConfig().tls;
};

// The settings that decide the route (the ini_ fields of the window).
struct ProxySettings {
    bool nosocksproxy = false;
    bool useproxy = false;
    bool usesocks = false;
    bool useauth = false;
    bool socksver4 = false;
    bool socksver4A = false;
    bool socksver5 = false;
    QString sserver;
    QString sport;
    QString susername;
    QString spassword;
};

// The port number in a settings text: 0 when it is not a whole number in 0..65535.
quint16 proxyPortOf(const QString &text);

// Rebuilds host/port's route from the settings. `socksVersion` is the version
// kept from the previous set-up: a version ticked in the settings replaces it,
// none ticked leaves it; SOCKS with no version at all connects directly.
Route buildRoute(const ProxySettings &s, const QString &host, quint16 port,
                 std::optional<SocksVersion> &socksVersion);

// ---------------------------------------------------------------- commands

enum class Command {
    CheckConnection,
    CheckRepUser,
    NewCheckZtLiveUser,
    StopStatus,
    ObrisiTblTables,
    CreateDatabaseId,
    Sinhronizuj,
    GetMyFileNames,
    DelFile,
    StopReplication,
    UpdateTblTables,
    KreirajBazuITrigere,
    InPrijem,
};

// What a request line carries.
enum class Arg {
    ReplicationId,    // Edit1
    ReplicationPass,  // Edit2
    DovozoId,         // Edit4
    DovozoIdBar,      // Edit4 + "|"
    DovozoPass,       // Edit3
    DovozoDb,         // Edit6
    DatabaseId,       // Edit7
    LocalDb,          // selected entry of ComboBox1
    FileName,         // a name from "getmyfilenames"
    PayloadLength,    // byte length of the payload
    Nebitno,          // the word "nebitno"
    BuildNumber,      // build number of the local database
};

enum class ReplyKind {
    OneLine,        // one line
    IdThenStatus,   // a whole number, then a status line
    Streamed,       // progress lines up to "####" with sub-requests
    LinesToHashes,  // lines up to "####"
};

struct CommandSpec {
    Command command;
    const char *word;
    int readTimeoutMs;
    std::vector<Arg> args;
    bool payload;  // the payload follows the argument lines
    ReplyKind reply;
};

const CommandSpec &commandSpec(Command c);

// The values the argument lines are taken from, each sent as typed (untrimmed).
struct RequestValues {
    QString replicationId, replicationPass;
    QString dovozoId, dovozoPass, dovozoDb;
    QString databaseId, localDb;
    QString fileName;
    QString buildNumber;
};

// A database id a request may carry: its one form (zt::parseSiteDatabaseId), digits
// only, no leading zero.
bool isSiteDatabaseId(const QString &text);

// The lines of a request after its command word, in the table's order; `payload`
// gives the value of the length line.
QStringList requestLines(Command c, const RequestValues &v, const QString &payload = QString());

// ---------------------------------------------------------------- connection

// How a session waits on the thread that made it. Without hooks a wait blocks
// that thread (the hub's threads, tests). The window gives a pump that lets it
// process its events between slices of every wait (connect, read, write) and a
// busy mark (true when a wait begins, false when it ends) for the busy cursor.
struct WaitHooks {
    std::function<void()> pump;
    std::function<void(bool waiting)> busy;
    int sliceMs = 50;
};

// Waits `ms` on the calling thread; with a pump, runs it between slices so that a
// window stays alive through the wait.
void pauseWith(const WaitHooks &hooks, int ms);

// One request connection. Opened by connect(), closed and released by close() or
// the destructor on every path.
class Session {
public:
    Session(const Route &route, int readTimeoutMs, int connectTimeoutMs = kConnectTimeoutMs);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // False when the server (or the proxy) cannot be reached; errorText() says why.
    bool connect();
    // The connection failed because TLS was refused (certificate, pin, handshake);
    // errorText() is then the line for the log.
    bool tlsRefused() const { return tlsRefused_; }
    void setWaitHooks(const WaitHooks &hooks) { hooks_ = hooks; }
    const WaitHooks &waitHooks() const { return hooks_; }
    bool connected() const { return connected_; }
    QString errorText() const { return error_; }

    void writeLine(const QString &text);
    // The byte-length line, then the bytes.
    void writePayload(const QString &text);
    void writeRaw(const QByteArray &bytes);
    // Command word, argument lines and the payload, as the table says.
    void send(Command c, const RequestValues &v, const QString &payload = QString());

    // One reply line. A line that does not come within the read time-out reads as
    // an empty line; a peer that closes, or a line over kMaxLineBytes, throws.
    QString readLine();
    bool lastReadTimedOut() const { return timedOut_; }

    void close();

private:
    struct Handle;
    std::unique_ptr<Handle> h_;
    Route route_;
    int readTimeoutMs_;
    int connectTimeoutMs_;
    bool connected_ = false;
    bool tlsRefused_ = false;
    bool timedOut_ = false;
    QString error_;
    QByteArray buffer_;
    WaitHooks hooks_;
    // Waits up to `ms` for `events` on the socket, in slices when there is a pump.
    void waitFor(short events, int ms);
};

}  // namespace zt::link
