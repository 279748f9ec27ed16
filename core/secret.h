// Protection of secrets at rest (passwords in settings.ini and the catalog).
//
// A protected value is "zts1:" followed by base64 of nonce + libsodium secretbox
// (XSalsa20-Poly1305) of the UTF-8 text. The key is per user: 32 random bytes in
// appEnv().configDir + "/secret.key", created on first use with mode 0600 (its
// folder 0700). Anyone holding that file can open the values; without it nobody can.
#pragma once

#include <QString>
#include <optional>

namespace zt {

// The protected form of `plain`, marked so that it is told apart from a plain value.
// Throws zt::Failure when the key file cannot be created or read.
QString protectSecret(const QString &plain);
// The plain text of a stored value: a protected value is opened, a plain value
// stored earlier is returned as it is. Throws zt::Failure when a protected value
// cannot be opened (wrong key, damaged text).
QString unprotectSecret(const QString &stored);
bool isProtectedSecret(const QString &stored);
// Like unprotectSecret, but a protected value that cannot be opened (another user
// account, a lost key, a damaged text) gives nullopt: the caller treats the password
// as unknown and asks for it again.
std::optional<QString> tryUnprotectSecret(const QString &stored);

// A copy of `s` in a buffer of its own. QString shares buffers between copies, and
// a shared buffer cannot be wiped from one holder: every holder of a password keeps
// its own copy and wipes it with wipeSecret.
QString secretCopy(const QString &s);
// Overwrites the text in place (when its buffer is not shared) and empties it.
void wipeSecret(QString &s);

// Where the key lives (for tests and the README).
QString secretKeyPath();

}  // namespace zt
