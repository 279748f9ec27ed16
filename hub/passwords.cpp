/*
 * Wraps libsodium's Argon2id hash strings: hashing with a configurable cost, verification, and
 * random hex secrets. initPasswordHashing must run before verifyPassword, since it initialises
 * libsodium and hashes a fixed text once, so a check for an account with an empty hash still has a
 * hash to verify against.
 */
#include "hub/passwords.h"

#include <sodium.h>

#include <algorithm>

namespace zt::hub {

namespace {
QByteArray &dummyHash() {
    static QByteArray h;
    return h;
}
}  // namespace

bool initPasswordHashing(const HashCost &cost) {
    if (sodium_init() < 0) return false;
    dummyHash() = hashPassword(QStringLiteral("no such account"), cost).toLatin1();
    return !dummyHash().isEmpty();
}

QString hashPassword(const QString &password, const HashCost &cost) {
    const QByteArray pw = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    // Zero selects libsodium's interactive limit, and each limit is raised to at least the library
    // minimum; memLimitKiB 1 gives 1024 bytes, which is lifted to crypto_pwhash_MEMLIMIT_MIN.
    const unsigned long long ops = cost.opsLimit ? cost.opsLimit : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const size_t mem = cost.memLimitKiB ? size_t(cost.memLimitKiB) * 1024 : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str(out, pw.constData(), size_t(pw.size()), std::max<unsigned long long>(ops, crypto_pwhash_OPSLIMIT_MIN),
                          std::max<size_t>(mem, crypto_pwhash_MEMLIMIT_MIN)) != 0)
        return QString();
    return QString::fromLatin1(out);
}

bool verifyPassword(const QString &password, const QString &hash) {
    const QByteArray pw = password.toUtf8();
    if (hash.isEmpty()) {
        const QByteArray &dummy = dummyHash();
        if (!dummy.isEmpty()) {
            [[maybe_unused]] const int r = crypto_pwhash_str_verify(dummy.constData(), pw.constData(), size_t(pw.size()));
        }
        return false;
    }
    const QByteArray h = hash.toLatin1();
    // A string of crypto_pwhash_STRBYTES or more cannot fit libsodium's buffer together with its
    // terminating zero, so it fails without verifying.
    if (h.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(h.constData(), pw.constData(), size_t(pw.size())) == 0;
}

QString randomSecret(int bytes) {
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), size_t(raw.size()));
    // Hex doubles the length: the default 24 bytes give 48 characters.
    return QString::fromLatin1(raw.toHex());
}

}  // namespace zt::hub
