// The FTP client of the exchange: passive (EPSV), binary, files under their bare
// names in the account's home, never through a proxy; with TLS (explicit, "AUTH
// TLS") for the login and every data connection unless the deployment turns it
// off. One FtpClient is one control connection, kept open across its transfers
// until disconnect().
#pragma once

#include "core/buildconfig.h"
#include "link/tls.h"

#include <QString>
#include <memory>

namespace zt {

struct FtpSettings {
    QString host;
    quint16 port = 21;
    QString user;
    QString password;           // never logged
    link::TlsSettings tls = zt::buildConfig().ftpTls;
    // The site logs in with its own replication ID and password (the exchange puts
    // them in user and password), not with a shared account.
    bool siteLogin = false;
    int connectTimeoutMs = 20000;
    int responseTimeoutMs = 30000;  // each server reply
    int stallTimeoutSec = 60;       // a transfer that moves no byte this long fails
    // A download that grows past this fails: a server cannot fill the disk.
    qint64 maxDownloadBytes = qint64(4) << 30;
};

class FtpClient {
public:
    // While one exists on this thread (for one exchange), disconnect() keeps a login
    // whose last step worked instead of closing it, and the next connect() with the
    // same server and account takes it up again: the downloads after "sinhronizuj"
    // need no second login. When the server closed it meanwhile, connect() logs in
    // anew. The kept login is closed when the last KeepLogin ends.
    class KeepLogin {
    public:
        KeepLogin();
        ~KeepLogin();
        KeepLogin(const KeepLogin &) = delete;
        KeepLogin &operator=(const KeepLogin &) = delete;
    };

    explicit FtpClient(const FtpSettings &settings);
    ~FtpClient();
    FtpClient(const FtpClient &) = delete;
    FtpClient &operator=(const FtpClient &) = delete;

    // Logs in. false: errorText() says why.
    bool connect();
    // Stores the local file under `name`, replacing a file of that name.
    bool put(const QString &localPath, const QString &name);
    // Fetches `name` into localPath, replacing a local file only once the whole
    // file arrived.
    bool get(const QString &name, const QString &localPath);
    // Closes the control connection; never fails.
    void disconnect();
    // Why the last step failed (libcurl's words), with the account's user name and
    // password blotted out; for a refused TLS connection the line that says why.
    QString errorText() const { return error_; }

private:
    struct Handle;
    struct Kept;
    static Kept &kept();
    bool resume();
    bool perform(const QString &what);
    QByteArray urlOf(const QString &name) const;
    std::unique_ptr<Handle> h_;
    FtpSettings settings_;
    QString error_;
    bool usable_ = false;   // logged in, and the last step worked: may be kept
};

}  // namespace zt
