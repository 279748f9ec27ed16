/*
 * Keeps one running copy per user. The constructor takes a non-blocking exclusive flock on
 * name.lock inside a private folder, and the holder may then open a local socket name.sock beside
 * it. A second start that cannot take the lock uses askRunningToShow, which writes the line
 * "show\n" to that socket with plain system calls. The holder's server reads one line per
 * connection and calls onShow when it matches. The destructor closes the server and removes the
 * socket before closing the lock file, so the socket does not outlive the lock.
 */
#include "app/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zt {

namespace {

// This is the whole request, newline included; the server compares the line it reads with it byte
// for byte.
const QByteArray kShowRequest("show\n");

// lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR; st is left filled
// for the caller's mode check.
bool ownedFolder(const QString &path, struct stat &st) {
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid();
}

}  // namespace

bool isPrivateFolder(const QString &path) {
    struct stat st {};
    // Masking with 077 keeps the group and other bits: 0700 gives 0 and passes, 0750 gives 050 and
    // fails.
    return !path.isEmpty() && ownedFolder(path, st) && (st.st_mode & 077) == 0;
}

QString privateLockFolder(const QString &preferred, const QString &fallback) {
    if (!preferred.isEmpty()) {
        // Created by us now, or already there and private: anything else (a folder
        // another user made first, a link, loose permissions) is not trusted.
        ::mkdir(QFile::encodeName(preferred).constData(), 0700);
        if (isPrivateFolder(preferred)) return preferred;
    }
    if (fallback.isEmpty()) return QString();
    // mkpath makes the parents with default permissions; only the last folder is created with
    // 0700.
    QDir().mkpath(QFileInfo(fallback).absolutePath());
    ::mkdir(QFile::encodeName(fallback).constData(), 0700);
    struct stat st {};
    // Under the user's home nobody else can have made it: a loose mode is only tightened.
    if (ownedFolder(fallback, st) && (st.st_mode & 077) != 0)
        ::chmod(QFile::encodeName(fallback).constData(), 0700);
    return isPrivateFolder(fallback) ? fallback : QString();
}

SingleInstance::SingleInstance(const QString &folder, const QString &name) : folder_(folder), name_(name) {
    if (folder.isEmpty()) return;
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name + QStringLiteral(".lock"));
    // O_NOFOLLOW refuses a link placed at the lock path. O_CLOEXEC keeps started programs from
    // inheriting the descriptor, and with it the lock.
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; fd_ then stays -1,
    // which acquired() reports.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstance::~SingleInstance() {
    if (server_) {
        server_->close();
        server_.reset();
        QFile::remove(socketPath(folder_, name_));
    }
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

QString SingleInstance::socketPath(const QString &folder, const QString &name) {
    return folder + QLatin1Char('/') + name + QStringLiteral(".sock");
}

bool SingleInstance::listenForShowRequests(std::function<void()> onShow) {
    if (!acquired()) return false;
    const QString path = socketPath(folder_, name_);
    QLocalServer::removeServer(path);  // left by an instance that crashed; we hold the lock
    server_ = std::make_unique<QLocalServer>();
    // UserAccessOption limits who may connect to the socket to this user.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        server_.reset();
        return false;
    }
    QLocalServer *server = server_.get();
    // The server is the context object, so the connection ends with it. The lambda holds the raw
    // pointer and its own copy of onShow.
    QObject::connect(server, &QLocalServer::newConnection, server, [server, onShow] {
        while (QLocalSocket *s = server->nextPendingConnection()) {
            QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            auto handle = [s, onShow] {
                // The handler waits for a complete line. More than 64 bytes without a newline
                // cannot be a request, so the socket is dropped.
                if (!s->canReadLine()) {
                    if (s->bytesAvailable() > 64) s->abort();  // not one of ours
                    return;
                }
                const QByteArray line = s->readLine(64);
                s->disconnectFromServer();
                if (line == kShowRequest) onShow();
            };
            QObject::connect(s, &QLocalSocket::readyRead, s, handle);
            // Bytes may have arrived before readyRead was connected, so they are handled at once.
            if (s->bytesAvailable() > 0) handle();
        }
    });
    return true;
}

bool SingleInstance::askRunningToShow(const QString &folder, const QString &name) {
    if (folder.isEmpty()) return false;
    const QByteArray path = QFile::encodeName(socketPath(folder, name));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // addr is zero-initialised and the path needs a terminating zero after it, so a path as long
    // as sun_path is refused.
    if (size_t(path.size()) >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; a short send counts as not
    // sent.
    bool sent = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                ::send(fd, kShowRequest.constData(), size_t(kShowRequest.size()), MSG_NOSIGNAL) ==
                    ssize_t(kShowRequest.size());
    ::close(fd);
    return sent;
}

}  // namespace zt
