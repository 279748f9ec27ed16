// Protection of secrets at rest (passwords in settings.ini and the catalog).
#pragma once

#include <QString>

namespace zt {

// The protected form of `plain`, marked so that it is told apart from a plain value.
QString protectSecret(const QString &plain);
// The plain text of a stored value: a protected value is opened, a plain value
// stored earlier is returned as it is. Throws zt::Failure when a protected value
// cannot be opened (wrong key, damaged text).
QString unprotectSecret(const QString &stored);
bool isProtectedSecret(const QString &stored);

}  // namespace zt
