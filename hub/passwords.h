// Account passwords are kept only as libsodium password hashes (Argon2id strings).
#pragma once

#include <QString>

namespace zt::hub {

struct HashCost {
    unsigned long long opsLimit = 0;     // 0: interactive default
    unsigned long long memLimitKiB = 0;  // 0: interactive default
};

// Also prepares the stand-in hash used when an account does not exist.
bool initPasswordHashing(const HashCost &cost);
// Empty on failure (out of memory).
QString hashPassword(const QString &password, const HashCost &cost);
// Checks against `hash`; with an empty hash (no such account) it still spends the
// time of one check, so the answer's timing does not tell which IDs exist.
bool verifyPassword(const QString &password, const QString &hash);
// Random text for a generated database password.
QString randomSecret(int bytes = 24);

}  // namespace zt::hub
