/*
 * Returns the version string the build defines, or "0.0.0" when none is given.
 */
#include "core/version.h"

#ifndef ZT_VERSION
#define ZT_VERSION "0.0.0"
#endif

namespace zt {

QString programVersion() { return QStringLiteral(ZT_VERSION); }

}  // namespace zt
