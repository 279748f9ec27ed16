// Table structures received from sites. The text is never trusted: it runs first in a
// scratch database of its own, over an account with rights on that database only, so
// whatever it is it can touch nothing else. Only a single base table of the announced
// name and an allowed engine is accepted, and the central table is then created or
// widened from the definition the server itself writes back (SHOW CREATE TABLE).
#pragma once

#include "hub/central_accounts.h"

#include <QStringList>

namespace zt::hub {

class Hub;

struct StructureResult {
    enum Kind { Created, Widened, Unchanged, Refused, Failed };
    Kind kind = Failed;
    QString reason;         // in our own words: may be sent to the site
    QString detail;         // the server's texts: for the hub's log only
    QString canonical;      // the definition as the server wrote it back
    QStringList columns;    // its column names, in order
    QStringList addedColumns;
    bool ok() const { return kind == Created || kind == Widened || kind == Unchanged; }
};

// Runs `createText` in a scratch database and, when it is acceptable, returns the
// canonical definition (kind Unchanged) or why not (Refused / Failed). Touches no
// central database.
StructureResult checkStructure(Hub &hub, const QString &tableName, const QString &createText);

// Creates table `tableName` in the tenant's central database from the definition
// checkStructure accepted, or adds the columns an existing table lacks.
StructureResult applyCanonical(Hub &hub, const Tenant &tenant, const QString &tableName,
                               const StructureResult &checked);

// Both steps: the structure path of every request that brings a table definition.
StructureResult applyStructure(Hub &hub, const Tenant &tenant, const QString &tableName, const QString &createText);

}  // namespace zt::hub
