// Stands in for the named mutex "My_Unique_Application_Mutex_Name": an exclusive
// lock on a file in the login session's runtime folder, held while the program runs.
#pragma once

#include <QString>

namespace zt {

class SingleInstance {
public:
    explicit SingleInstance(const QString &runtimeDir,
                            const QString &name = QStringLiteral("My_Unique_Application_Mutex_Name"));
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;
    // False when another instance holds the lock, or the lock cannot be created.
    bool acquired() const { return fd_ >= 0; }
private:
    int fd_ = -1;
};

}  // namespace zt
