// The walk of one synchronisation cycle over the databases under replication,
// apart from the window: the window implements CycleHost (sync/form_cycle.cpp).
#pragma once

#include "core/action.h"

#include <QString>

namespace zt {

// Attempts per database while the server answers "busy" (the retry timer of the
// command channel gives up after as many).
constexpr int kMaxAttemptsPerDatabase = 4;

class CycleHost {
public:
    virtual ~CycleHost() = default;
    virtual ActionResult checkFolders() = 0;  // failed: the line it logged
    virtual void begin() = 0;               // cycle timer off, list disabled
    virtual void clearLog() = 0;
    virtual void log(const QString &line) = 0;
    virtual int count() = 0;                // databases in the list, read anew each time
    virtual int selected() = 0;             // the selected item, -1 for none
    virtual void select(int index) = 0;
    virtual ActionResult exportDatabase(int index) = 0;
    virtual ActionResult exchange() = 0;
    virtual bool serverBusy() = 0;          // the last exchange met a busy server
    virtual void finish() = 0;              // indsync back to 0, timer and list on; never throws
    // How database `index` came out of this cycle (its last attempt).
    virtual void served(int /*index*/, const ActionResult & /*result*/) {}
};

// One cycle: the folder check, then every database (or only the selected one)
// exported and exchanged, a database met by a busy server served again up to
// kMaxAttemptsPerDatabase times. finish() runs however the walk ends; an error
// that escapes a database ends the walk and leaves after finish().
// The result fails when the folder check failed or a database's last attempt
// failed (its export or its exchange), with the line of the last such failure;
// an empty list is no failure.
ActionResult runCycle(CycleHost &host, bool selectedOnly);

}  // namespace zt
