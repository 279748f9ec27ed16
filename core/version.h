// The version of both programs, as the build gives it (the project's version).
#pragma once

#include <QString>

namespace zt {

QString programVersion();

}  // namespace zt
