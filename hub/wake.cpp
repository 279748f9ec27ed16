/*
 * Nudges sites to fetch at once when a job leaves rows for them. readWakeAddresses loads a wake
 * settings group that maps a site's database id to HOST:PORT. After a job, wakeReceivers reads
 * from the catalog which sites still have unfetched outbox rows for it, and starts a detached
 * thread running sendWake for each one that has an address. sendWake connects over TCP within a
 * time limit and writes one line. The atomic wakesInFlight, shared by every call, caps how many
 * wake threads run at once.
 */
#include "hub/wake.h"

#include "hub/catalog.h"
#include "hub/server.h"

#include <QDateTime>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zt::hub {

namespace {
constexpr int kWakeTimeoutMs = 2000;
// Wakes on their way at once; more are dropped (the sites' timers still serve them).
constexpr int kMaxWakesInFlight = 32;
// Incremented before a wake thread starts, decremented when it ends or fails to start.
std::atomic<int> wakesInFlight{0};

bool splitAddress(const QString &text, WakeAddress &to) {
    // The last colon splits off the port, so "[::1]:7000" gives host ::1 and port 7000. A text
    // starting with the colon is refused.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    QString host = text.left(colon).trimmed();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).trimmed().toUInt(&ok);
    if (!ok || port == 0 || port > 65535 || host.isEmpty()) return false;
    for (const QChar c : host)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) return false;
    to.host = host;
    to.port = quint16(port);
    return true;
}

int remainingMs(qint64 deadline) {
    // Never negative: 0 once the deadline has passed.
    return int(std::max<qint64>(0, deadline - QDateTime::currentMSecsSinceEpoch()));
}
}  // namespace

bool readWakeAddresses(QSettings &s, WakeAddresses &out, QString &error) {
    s.beginGroup(QStringLiteral("wake"));
    const QStringList keys = s.childKeys();
    for (const QString &key : keys) {
        bool ok = false;
        const uint id = key.trimmed().toUInt(&ok);
        const QVariant v = s.value(key);
        // QSettings returns a value containing commas as a list; joining restores the text as
        // written.
        const QString value = v.typeId() == QMetaType::QStringList ? v.toStringList().join(QLatin1Char(',')) : v.toString();
        WakeAddress to;
        if (!ok || id == 0 || id > 2147483647u) {
            error = QStringLiteral("[wake] %1: the key must be a site's database id").arg(key);
        } else if (!value.trimmed().isEmpty() && !splitAddress(value.trimmed(), to)) {
            error = QStringLiteral("[wake] %1 must be HOST:PORT").arg(key);
        } else {
            if (!to.host.isEmpty()) out[quint32(id)] = to;   // empty: that site is not woken
            continue;
        }
        // The first bad key stops the read with false; entries already accepted stay in out.
        s.endGroup();
        return false;
    }
    s.endGroup();
    return true;
}

bool sendWake(const WakeAddress &to, int timeoutMs, QString &error) {
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + timeoutMs;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is always numeric, so no service lookup.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const QByteArray port = QByteArray::number(to.port);
    if (const int rc = ::getaddrinfo(to.host.toUtf8().constData(), port.constData(), &hints, &found); rc != 0) {
        error = QString::fromUtf8(::gai_strerror(rc));
        return false;
    }
    static const char kLine[] = "dosyncnow\n";
    bool sent = false;
    // Each address is tried until one send succeeds; error keeps the last failure, or this text
    // when nothing was resolved.
    error = QStringLiteral("no address");
    for (addrinfo *a = found; a && !sent; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = QString::fromUtf8(std::strerror(errno));
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        // A non-blocking connect: poll waits for writability within the time left, then SO_ERROR
        // gives the result. A poll time-out or failure counts as ETIMEDOUT.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, remainingMs(deadline)) == 1 ? 0 : -1;
            int soError = rc == 0 ? 0 : ETIMEDOUT;
            socklen_t len = sizeof soError;
            if (rc == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            errno = soError;
            rc = soError == 0 ? 0 : -1;
        }
        if (rc != 0) {
            error = QString::fromUtf8(std::strerror(errno));
        } else {
            // Ten bytes into a fresh connection's empty buffer: one write is enough.
            const ssize_t n = ::send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL);
            // A partial send counts as a failure.
            sent = n == ssize_t(sizeof kLine - 1);
            if (!sent) error = n < 0 ? QString::fromUtf8(std::strerror(errno)) : QStringLiteral("short write");
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return sent;
}

void wakeReceivers(Request &r, qint64 job) {
    const WakeAddresses &addresses = r.hub.config().wake;
    // Without configured addresses the catalog is not queried.
    if (addresses.empty()) return;
    std::vector<std::pair<quint32, WakeAddress>> targets;
    try {
        const DbResult sites = r.catalog().db().query(
            QStringLiteral("SELECT DISTINCT databaseid FROM data_outbox WHERE job=? AND fetched_seq IS NULL"), {job});
        for (int i = 0; i < sites.rowCount(); ++i) {
            const quint32 id = quint32(sites.toLongLong(i, 0));
            const auto it = addresses.find(id);
            if (it != addresses.end()) targets.emplace_back(id, it->second);
        }
    } catch (const DbError &e) {
        // When the catalog cannot be read, no site is woken.
        r.hub.log(QStringLiteral("wake after job %1: sites not read (%2)").arg(job).arg(e.message()));
        return;
    }
    for (const auto &target : targets) {
        // fetch_add returns the earlier count. With 32 in flight, the next caller sees 32, gives
        // its slot back and is dropped.
        if (wakesInFlight.fetch_add(1) >= kMaxWakesInFlight) {
            wakesInFlight.fetch_sub(1);
            r.hub.log(QStringLiteral("wake of site %1 dropped: too many wakes at once").arg(target.first));
            continue;
        }
        try {
            // The target is copied into the thread, and the thread logs through writeHubLog, so
            // nothing of r is used after wakeReceivers returns.
            std::thread([target] {
                QString error;
                const QString where = QStringLiteral("%1:%2").arg(target.second.host).arg(target.second.port);
                if (sendWake(target.second, kWakeTimeoutMs, error))
                    writeHubLog(QStringLiteral("woke site %1 at %2").arg(target.first).arg(where));
                else
                    writeHubLog(QStringLiteral("wake of site %1 at %2 failed: %3").arg(target.first).arg(where, error));
                // The slot is released only after sendWake has finished.
                wakesInFlight.fetch_sub(1);
            }).detach();
        } catch (const std::system_error &) {
            // std::thread throws std::system_error when no thread can be started; the slot taken
            // above is released.
            wakesInFlight.fetch_sub(1);
            r.hub.log(QStringLiteral("wake of site %1 dropped: no thread").arg(target.first));
        }
    }
}

}  // namespace zt::hub
