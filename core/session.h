// The statements every new session on the local server runs first.
#pragma once

#include "core/db.h"

namespace zt {

// Character sets (utf8) and no foreign-key checks for the session.
void runSessionStatements(Connection &c);

}  // namespace zt
