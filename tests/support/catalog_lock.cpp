/*
 * Holds an exclusive flock on a lock file under ZT_TEST_ROOT, or else the temporary folder, from
 * construction until destruction, so processes sharing that root wait for one another.
 */
#include "catalog_lock.h"

#include <QByteArray>
#include <QDir>
#include <QtGlobal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zt::test {

CatalogLock::CatalogLock() {
    QByteArray root = qgetenv("ZT_TEST_ROOT");
    if (root.isEmpty()) root = QDir::tempPath().toLocal8Bit();
    const QByteArray path = root + "/ztreplication-catalog.lock";
    fd_ = ::open(path.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // flock is retried whenever it fails; when the file cannot be opened, no lock is held.
    if (fd_ >= 0)
        while (::flock(fd_, LOCK_EX) != 0) {
        }
}

CatalogLock::~CatalogLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace zt::test
