#include "app/single_instance.h"

#include <QDir>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zt {

SingleInstance::SingleInstance(const QString &runtimeDir, const QString &name) {
    QDir().mkpath(runtimeDir);
    const QByteArray path = (runtimeDir + QLatin1Char('/') + name + QStringLiteral(".lock")).toLocal8Bit();
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace zt
