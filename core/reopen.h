// A connection kept open from cycle to cycle outlives a restart of its server: the
// handle stays, and every statement on it fails with "server has gone away" until
// the connection is opened anew.
#pragma once

#include "core/db.h"

namespace zt {

// Opens `db`, or opens it again when its server no longer answers on it (restarted,
// killed, the session timed out). False, with the error kept, when no server answers.
// Session statements are the caller's to run again, as after any open.
bool openOrReopen(Connection &db);

}  // namespace zt
