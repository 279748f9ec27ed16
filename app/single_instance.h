// Stands in for the named mutex "My_Unique_Application_Mutex_Name": an exclusive
// lock on a file in a folder private to this user, held while the program runs.
// Beside the lock the running instance listens on a local socket, so a second
// start can ask it to show its window before ending.
#pragma once

#include <QString>
#include <functional>
#include <memory>

class QLocalServer;

namespace zt {

// True when `path` is a real folder (not a link) owned by this user that nobody
// else may enter (mode 0700 or stricter).
bool isPrivateFolder(const QString &path);

// The folder for the lock: `preferred` when it is private to this user or can be
// created so, else `fallback` (created with mode 0700 and its parents as needed; a
// folder of ours there with a looser mode is tightened). Empty when neither works.
QString privateLockFolder(const QString &preferred, const QString &fallback);

class SingleInstance {
public:
    static QString defaultName() { return QStringLiteral("My_Unique_Application_Mutex_Name"); }

    explicit SingleInstance(const QString &folder, const QString &name = defaultName());
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;
    // False when another instance holds the lock, or the lock cannot be created.
    bool acquired() const { return fd_ >= 0; }

    // The running instance (the holder of the lock): listens beside the lock and
    // calls `onShow` on the event loop's thread for every show request. False when
    // the socket cannot be opened (the program runs on without it).
    bool listenForShowRequests(std::function<void()> onShow);

    // A second start: asks the instance running with `folder` to show its window.
    // Plain system calls, no event loop needed; false when nobody answers.
    static bool askRunningToShow(const QString &folder, const QString &name = defaultName());

    static QString socketPath(const QString &folder, const QString &name = defaultName());

private:
    QString folder_, name_;
    int fd_ = -1;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace zt
