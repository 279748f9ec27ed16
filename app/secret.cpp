// Placeholder until the key-based protection is written.
#include "app/secret.h"

namespace zt {
QString protectSecret(const QString &plain) { return plain; }
QString unprotectSecret(const QString &stored) { return stored; }
bool isProtectedSecret(const QString &) { return false; }
}  // namespace zt
