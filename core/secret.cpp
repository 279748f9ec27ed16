/*
 * Encrypts stored secrets with libsodium's secretbox under a per-user key kept in the
 * configuration folder. protectSecret gives "zts1:" followed by base64 of a random nonce and the
 * MAC-plus-ciphertext; unprotectSecret reverses it and passes through any text without the prefix.
 * loadKey reads the key file and creates it only on the protect path, and the Key holder wipes the
 * key bytes when it goes out of scope. Failures are thrown as Failure, which tryUnprotectSecret
 * turns into nullopt. secretCopy and wipeSecret give secrets a buffer of their own and clear it.
 */
#include "core/secret.h"

#include "core/appenv.h"
#include "core/guard.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {

namespace {

const QLatin1String kPrefix("zts1:");

[[noreturn]] void fail(const QString &what) { throw Failure(what); }

QString sysError() { return QString::fromLocal8Bit(std::strerror(errno)); }

void initSodium() {
    // The static runs sodium_init once per process; a failed result is kept, so every later call
    // throws again.
    static const int rc = sodium_init();
    if (rc < 0) fail(QStringLiteral("libsodium could not be initialised"));
}

bool readKey(const QString &path, unsigned char key[crypto_secretbox_KEYBYTES]) {
    const QByteArray p = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symbolic link at the key path. Only a missing file means there is no
    // key yet; any other open error is thrown.
    const int fd = ::open(p.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        fail(QStringLiteral("Cannot read the key file %1: %2").arg(path, sysError()));
    }
    struct stat st {};
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, key, crypto_secretbox_KEYBYTES + 1);
    ::close(fd);
    if (n != ssize_t(crypto_secretbox_KEYBYTES))
        fail(QStringLiteral("The key file %1 is damaged (expected %2 bytes)").arg(path).arg(crypto_secretbox_KEYBYTES));
    // The key must stay private even if someone loosened the mode later.
    if ((st.st_mode & 077) != 0) ::chmod(p.constData(), 0600);
    return true;
}

// Writes a fresh key beside the final name and links it into place, so that a crash
// never leaves a short key file and two writers never overwrite each other's key.
void createKey(const QString &path) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) fail(QStringLiteral("Cannot create the folder %1").arg(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    unsigned char key[crypto_secretbox_KEYBYTES];
    randombytes_buf(key, sizeof key);
    // Adding the process id keeps concurrent writers from sharing one temporary name.
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".%1.tmp").arg(::getpid()));
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail(QStringLiteral("Cannot create the key file %1: %2").arg(path, sysError()));
    const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key, sizeof key) == ssize_t(sizeof key) && ::fsync(fd) == 0;
    // errno is saved before close and unlink can overwrite it, so the thrown message names the
    // failing write or sync.
    const int saved = errno;
    ::close(fd);
    sodium_memzero(key, sizeof key);
    if (!ok) {
        ::unlink(tmp.constData());
        errno = saved;
        fail(QStringLiteral("Cannot create the key file %1: %2").arg(path, sysError()));
    }
    // link fails with EEXIST when the key file already exists, so an existing key is never
    // replaced; the temporary name is removed either way.
    const int linked = ::link(tmp.constData(), QFile::encodeName(path).constData());
    const int linkErr = errno;
    ::unlink(tmp.constData());
    if (linked != 0 && linkErr != EEXIST) {  // EEXIST: another writer won, use its key
        errno = linkErr;
        fail(QStringLiteral("Cannot create the key file %1: %2").arg(path, sysError()));
    }
}

struct Key {
    unsigned char bytes[crypto_secretbox_KEYBYTES];
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

void loadKey(Key &key, bool create) {
    initSodium();
    const QString path = secretKeyPath();
    if (readKey(path, key.bytes)) return;
    // Opening never creates a key, because a new key could not open any value protected earlier.
    if (!create) fail(QStringLiteral("The key file %1 is missing; the protected value cannot be opened").arg(path));
    createKey(path);
    // The key is read back after creating, so a writer that lost the race also ends up with the
    // key that is actually on disk.
    if (!readKey(path, key.bytes)) fail(QStringLiteral("Cannot read the key file %1").arg(path));
}

}  // namespace

QString secretKeyPath() { return appEnv().configDir + QStringLiteral("/secret.key"); }

bool isProtectedSecret(const QString &stored) { return stored.startsWith(kPrefix); }

QString protectSecret(const QString &plain) {
    Key key;
    loadKey(key, true);
    QByteArray message = plain.toUtf8();
    // The layout is the nonce, then the MAC and ciphertext that crypto_secretbox_easy writes in
    // message.size() + MACBYTES bytes.
    QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(), '\0');
    auto *nonce = reinterpret_cast<unsigned char *>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char *>(message.constData()), message.size(), nonce,
                          key.bytes);
    sodium_memzero(message.data(), message.size());
    return kPrefix + QString::fromLatin1(box.toBase64());
}

QString unprotectSecret(const QString &stored) {
    // Values stored without the prefix are returned unchanged.
    if (!isProtectedSecret(stored)) return stored;
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(kPrefix.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    const qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // With libsodium's 24-byte nonce and 16-byte MAC, anything under 40 decoded bytes cannot hold
    // even an empty message.
    if (!decoded || decoded.decoded.size() < overhead)
        fail(QStringLiteral("A protected value is damaged and cannot be opened"));
    Key key;
    loadKey(key, false);
    const QByteArray &box = decoded.decoded;
    const auto *nonce = reinterpret_cast<const unsigned char *>(box.constData());
    QByteArray plain(box.size() - overhead, '\0');
    // A non-zero result means the MAC did not match, because the box was altered or sealed under
    // another key.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES, box.size() - crypto_secretbox_NONCEBYTES,
                                   nonce, key.bytes) != 0)
        fail(QStringLiteral("A protected value cannot be opened with this user's key"));
    QString text = QString::fromUtf8(plain);
    sodium_memzero(plain.data(), plain.size());
    return text;
}

std::optional<QString> tryUnprotectSecret(const QString &stored) {
    try {
        return unprotectSecret(stored);
    } catch (const Failure &) {
        // Only Failure is caught here; other exceptions still propagate.
        return std::nullopt;
    }
}

// Builds the copy from the raw characters, so it has its own buffer instead of sharing the
// source's, and wiping one leaves the other intact.
QString secretCopy(const QString &s) { return s.isEmpty() ? QString() : QString(s.constData(), s.size()); }

void wipeSecret(QString &s) {
    // An empty string has nothing to wipe and is just cleared.
    if (!s.isEmpty()) {
        QChar *d = s.data();  // detaches a shared buffer: the other holder wipes its own
        sodium_memzero(d, size_t(s.size()) * sizeof(QChar));
    }
    s.clear();
}

}  // namespace zt
