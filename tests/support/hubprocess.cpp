/*
 * Runs ztrephub as a child process for tests, along with the clients that speak to it. The
 * constructor drops this tag's databases and fills settings_ with defaults. set(), unset() and
 * serveSiteFtp() adjust settings_, and writeConfig() turns it into an owner-only INI file in the
 * temporary folder that both start() and cli() hand to the hub. start() tries port triples until
 * the hub writes its ready file. HubConnection opens a plain or TLS connection, and
 * hubRequestFrom() uses it to send request lines and collect the reply until the hub closes or the
 * deadline passes.
 */
#include "hubprocess.h"

#include "testenv.h"

#include "hub/tls.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <arpa/inet.h>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zt::test {

HubProcess::HubProcess(const QString &tag) : tag_(tag) {
    auto db = connectTestDb();
    db->exec(QStringLiteral("DROP DATABASE IF EXISTS ") + quoteName(catalogDb()));
    // LEFT(...) = prefix matches the prefix exactly, whereas in LIKE the '_' in the prefix would
    // act as a wildcard.
    const DbResult central = db->query(QStringLiteral("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA"
                                                      " WHERE LEFT(SCHEMA_NAME, ?) = ?"),
                                       {centralPrefix().size(), centralPrefix()});
    for (int i = 0; i < central.rowCount(); ++i)
        db->exec(QStringLiteral("DROP DATABASE IF EXISTS ") + quoteName(central.text(i, 0)));
    const TestDb &t = testDb();
    settings_[QStringLiteral("catalog/host")] = QStringLiteral("127.0.0.1");
    settings_[QStringLiteral("catalog/port")] = QString::number(t.port);
    settings_[QStringLiteral("catalog/user")] = QStringLiteral("oper");
    settings_[QStringLiteral("catalog/password")] = t.password;
    settings_[QStringLiteral("catalog/database")] = catalogDb();
    settings_[QStringLiteral("central/prefix")] = centralPrefix();
    settings_[QStringLiteral("central/user")] = centralUser();
    settings_[QStringLiteral("central/scratch_prefix")] = scratchPrefix();
    // start() waits for the hub to create this file and deletes it before each attempt.
    settings_[QStringLiteral("server/ready_file")] = dir_.path() + QStringLiteral("/ready");
    settings_[QStringLiteral("limits/read_timeout_ms")] = QStringLiteral("3000");
    // The command ports speak TLS with the test services' certificate.
    if (testTls().on()) {
        settings_[QStringLiteral("tls/certificate_file")] = testTls().cert;
        settings_[QStringLiteral("tls/key_file")] = testTls().key;
    } else {
        settings_[QStringLiteral("tls/mode")] = QStringLiteral("off");
    }
    // Cheap hashes: the tests check behaviour, not hashing cost.
    settings_[QStringLiteral("passwords/opslimit")] = QStringLiteral("1");
    settings_[QStringLiteral("passwords/memlimit_kib")] = QStringLiteral("64");
    // Most hub tests speak the original request lines and share the test FTP
    // server's home (the original layout); the tests of folders per site and of
    // the token form say so (serveSiteFtp(), unset()).
    settings_[QStringLiteral("ftp/layout")] = QStringLiteral("shared");
    settings_[QStringLiteral("auth/address_window")] = QStringLiteral("on");
}

HubProcess::~HubProcess() {
    stop();
    if (!ftpRegistration_.isEmpty()) QFile::remove(ftpRegistration_);
}

QString HubProcess::serveSiteFtp() {
    const QString home = qEnvironmentVariable("ZT_TEST_FTP_SITES");
    ftpRegistration_ = qEnvironmentVariable("ZT_TEST_FTP_AUTH_HUB");
    // Returns an empty string and leaves settings_ unchanged when either variable is missing.
    if (home.isEmpty() || ftpRegistration_.isEmpty()) return QString();
    // Both the sites folder and its ".hub" sibling are emptied; symbolic links are only unlinked,
    // so their targets are left alone.
    for (const QString &d : {home, home + QStringLiteral(".hub")}) {
        QDir dir(d);
        for (const QString &e : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QFileInfo fi(dir.filePath(e));
            if (fi.isDir() && !fi.isSymLink()) QDir(fi.filePath()).removeRecursively();
            else QFile::remove(fi.filePath());
        }
    }
    const passwd *nobody = ::getpwnam("nobody");
    const group *nogroup = ::getgrnam("nogroup");
    settings_[QStringLiteral("server/ftp_home")] = home;
    settings_[QStringLiteral("ftp/layout")] = QStringLiteral("per_site");
    // 65534 is used when the account or group lookup fails.
    settings_[QStringLiteral("ftp/uid")] = QString::number(nobody ? nobody->pw_uid : 65534);
    settings_[QStringLiteral("ftp/gid")] = QString::number(nogroup ? nogroup->gr_gid : 65534);
    // The configuration is written before the registration that names it.
    writeConfig();
    QFile reg(ftpRegistration_);
    if (reg.open(QIODevice::WriteOnly | QIODevice::Truncate))
        reg.write(QByteArrayLiteral(ZT_BINARY_DIR "/ztrephub\n") + QFile::encodeName(configPath()) + '\n');
    return home;
}

void HubProcess::writeConfig() {
    QMap<QString, QStringList> groups;
    for (auto it = settings_.cbegin(); it != settings_.cend(); ++it) {
        // "catalog/host" becomes key "host" in group "catalog"; a key without '/' would give
        // "=value" in a group named after the whole key.
        const QString group = it.key().section(QLatin1Char('/'), 0, 0), key = it.key().section(QLatin1Char('/'), 1);
        groups[group] << key + QLatin1Char('=') + it.value();
    }
    // Groups come out in QMap key order, and so do the keys inside each group.
    QFile f(configPath());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        f.write((QLatin1Char('[') + it.key() + QStringLiteral("]\n") + it.value().join(QLatin1Char('\n')) +
                 QLatin1Char('\n'))
                    .toUtf8());
    f.close();
    // Owner-only because the file holds the catalog password.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

bool HubProcess::start(QString *error) {
    stop();
    const int base = qEnvironmentVariableIntValue("ZT_TEST_PORT_BASE");
    if (base <= 0) {
        if (error) *error = QStringLiteral("ZT_TEST_PORT_BASE is not set");
        return false;
    }
    // Triples in [base+60, base+98] (base+50..59 are the FTP server's passive ports);
    // a taken triple makes the hub exit, so try the next.
    const int slotCount = 13;
    // The tag's hash picks the first slot, so hubs with different tags start on different triples.
    // For base 20000 and first 4, the first try is 20072–20074; k wraps mod 13, so slot 12 gives
    // base+96..98.
    const int first = int(qHash(tag_) % slotCount);
    const QString ready = settings_.value(QStringLiteral("server/ready_file"));
    for (int k = 0; k < slotCount; ++k) {
        const int p = base + 60 + ((first + k) % slotCount) * 3;
        ports_ = {quint16(p), quint16(p + 1), quint16(p + 2)};
        settings_[QStringLiteral("server/ports")] = QStringLiteral("%1 %2 %3").arg(p).arg(p + 1).arg(p + 2);
        writeConfig();
        QFile::remove(ready);
        proc_ = std::make_unique<QProcess>();
        // Appended, so the log keeps every attempt and restart; logText() returns all of it.
        proc_->setStandardErrorFile(dir_.path() + QStringLiteral("/hub.log"), QIODevice::Append);
        proc_->setStandardOutputFile(QProcess::nullDevice());
        proc_->start(QStringLiteral(ZT_BINARY_DIR "/ztrephub"),
                     {QStringLiteral("--config"), configPath(), QStringLiteral("serve")});
        if (!proc_->waitForStarted(10000)) break;
        QDeadlineTimer deadline(20000);
        // waitForFinished, not a sleep: the process's state is only updated by it
        while (!deadline.hasExpired() && proc_->state() == QProcess::Running && !QFile::exists(ready))
            proc_->waitForFinished(20);
        // Success needs both the ready file and a process that is still running.
        if (QFile::exists(ready) && proc_->state() == QProcess::Running) return true;
        // The exit code is read only after waiting for the process to end.
        proc_->waitForFinished(5000);
        const int code = proc_->exitCode();
        proc_.reset();
        if (code != 3) break;   // anything but a taken port is a real failure
    }
    if (error) *error = QStringLiteral("ztrephub did not start: ") + logText();
    return false;
}

void HubProcess::stop() {
    if (!proc_) return;
    // SIGTERM first, then SIGKILL if the hub has not exited within 15 s.
    if (proc_->state() != QProcess::NotRunning) {
        proc_->terminate();
        if (!proc_->waitForFinished(15000)) {
            proc_->kill();
            proc_->waitForFinished(5000);
        }
    }
    proc_.reset();
}

void HubProcess::kill() {
    if (!proc_) return;
    proc_->kill();
    proc_->waitForFinished(5000);
    proc_.reset();
}

// Writes the configuration first, so settings changed since start() reach the command. Closing
// stdin after `input` gives the command end of file. The result is -1 when the command fails to
// start, runs past 60 s or crashes.
int HubProcess::cli(const QStringList &args, const QByteArray &input, QByteArray *output) {
    writeConfig();
    QProcess p;
    p.start(QStringLiteral(ZT_BINARY_DIR "/ztrephub"), QStringList{QStringLiteral("--config"), configPath()} + args);
    if (!p.waitForStarted(10000)) return -1;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output) *output = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// 0 when no hub is running.
qint64 HubProcess::pid() const { return proc_ ? proc_->processId() : 0; }

qint64 HubProcess::residentKiB() const { return pid() ? test::residentKiB(pid()) : 0; }

QString HubProcess::logText() const {
    QFile f(dir_.path() + QStringLiteral("/hub.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

namespace {
// With `source`, binds to that address with port 0 so the kernel picks the local port; the result
// is -1 on any failure, with the socket closed.
int connectTo(quint16 port, const char *source = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

struct HubConnection::Tls {
    std::unique_ptr<hub::TlsStream> stream;
};

HubConnection::HubConnection(quint16 port, const char *source, int handshakeMs) {
    fd_ = connectTo(port, source);
    if (fd_ < 0) return;
    if (!testTls().on()) {
        ok_ = true;
        return;
    }
    // Built once per process, on the first TLS connection; qFatal ends the test run when the test
    // CA cannot be loaded.
    static const std::shared_ptr<hub::TlsContext> ctx = [] {
        QString error;
        auto c = hub::TlsContext::client(testTls().ca, error);
        if (!c) qFatal("test CA: %s", qPrintable(error));
        return c;
    }();
    tls_ = std::make_unique<Tls>();
    tls_->stream = std::make_unique<hub::TlsStream>(fd_, ctx);
    // On a failed handshake fd_ stays open, so connected() is true while ok() is false.
    ok_ = tls_->stream->handshake(handshakeMs, QStringLiteral("127.0.0.1"));
}

HubConnection::~HubConnection() {
    // The TLS stream goes before the descriptor it uses is closed.
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
}

// In plain mode `ms` bounds each wait for writability, not the whole send.
bool HubConnection::send(const QByteArray &bytes, int ms) {
    if (!ok_) return false;
    if (tls_) return tls_->stream->write(bytes, ms) == hub::TlsIo::Ok;
    for (qint64 sent = 0; sent < bytes.size();) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        const ssize_t n = ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

qint64 HubConnection::sendSome(const QByteArray &bytes) {
    if (!ok_) return -1;
    if (tls_) return tls_->stream->writeSome(bytes.constData(), bytes.size());
    const ssize_t n = ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket buffer gives 0, so the caller offers the same bytes again.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return n;
}

// Appends at most one chunk of up to 64 KiB per call.
HubConnection::Got HubConnection::read(QByteArray &buf, int ms) {
    if (!ok_) return Got::Closed;
    if (tls_) {
        switch (tls_->stream->read(buf, 65536, ms)) {
        case hub::TlsIo::Ok: return Got::Data;
        case hub::TlsIo::Timeout: return Got::Timeout;
        default: return Got::Closed;
        }
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return Got::Timeout;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return Got::Closed;
    buf.append(chunk, int(n));
    return Got::Data;
}

HubReply hubRequest(quint16 port, const QList<QByteArray> &lines, const QByteArray &payload, int timeoutMs) {
    return hubRequestFrom(nullptr, port, lines, payload, timeoutMs);
}

HubReply hubRequestFrom(const char *source, quint16 port, const QList<QByteArray> &lines, const QByteArray &payload,
                        int timeoutMs) {
    HubReply r;
    QDeadlineTimer deadline(timeoutMs);
    HubConnection c(port, source, timeoutMs);
    // Accepted but refused during the handshake gives closed = true; nothing listening gives
    // closed = false.
    if (!c.ok()) {
        // closed before a word was said (connection caps), or no hub at all
        r.closed = c.connected();
        return r;
    }
    QByteArray out;
    for (const QByteArray &l : lines) out += l + "\r\n";
    out += payload;
    // A hub that refuses early stops reading: what it sent back still counts.
    c.send(out, int(std::max<qint64>(1, deadline.remainingTime())));
    for (;;) {
        const int left = int(deadline.remainingTime());
        if (left <= 0) break;
        const HubConnection::Got got = c.read(r.raw, left);
        // A timeout here means the whole remaining time passed without data.
        if (got == HubConnection::Got::Timeout) break;
        if (got == HubConnection::Got::Closed) {
            r.closed = true;
            break;
        }
    }
    // "OK\r\nBYE\r\n" gives lines {"OK", "BYE"}: split at LF, one trailing CR dropped, empty lines
    // skipped, and bytes read as Latin-1.
    for (const QByteArray &l : r.raw.split('\n'))
        if (!l.isEmpty()) r.lines << QString::fromLatin1(l.endsWith('\r') ? l.chopped(1) : l);
    return r;
}

// Plain TCP with no TLS handshake, even when the hubs speak TLS.
int openIdleConnection(quint16 port, const char *source) { return connectTo(port, source); }
void closeConnection(int fd) {
    if (fd >= 0) ::close(fd);
}

// Low byte first for each UTF-16 unit: "Aé" gives 41 00 E9 00, and a surrogate pair gives two
// units.
QByteArray utf16le(const QString &text) {
    QByteArray out;
    for (QChar c : text) {
        out.append(char(c.unicode() & 0xff));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

}  // namespace zt::test
