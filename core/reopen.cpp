#include "core/reopen.h"

#include <mysql.h>

namespace zt {

bool openOrReopen(Connection &db) {
    // One round trip; without the client's automatic reconnect a ping only tells.
    if (db.isOpen() && mysql_ping(db.handle()) == 0) return true;
    return db.open();
}

}  // namespace zt
