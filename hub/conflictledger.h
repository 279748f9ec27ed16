// The conflict ledger in a tenant's central database (`zt-conflicts`): every time an
// upload changed a row that a change routed to its site earlier changed too, the key,
// both versions with their sites and times, the version the central copy holds now
// and why. Read back for `ztrephub conflicts` and for the lines the losing site sees.
#pragma once

#include "hub/changefile.h"
#include "hub/convergestore.h"

#include <optional>

namespace zt::hub {

struct ConflictEntry {
    enum Kind { Waiting, Received };   // the other change still waited for the site, or was fetched lately
    enum Winner { Site, Other, Merged, Nobody };
    enum Reason { AppliedLater, KeyExisted, RowGone, CentralKept, CounterAdded, NotAtHub };
    qint64 job = 0;                    // the upload that met the conflict
    QString table;
    QStringList keyColumns;
    ChangeRow key;
    SiteRef site;                      // the upload's site and its version (none: it deleted the row)
    QStringList siteColumns;
    std::optional<ChangeRow> siteRow;
    SiteRef other;                     // the site of the other change and the central row before the upload
    qint64 otherJob = 0;
    QStringList centralColumns;
    std::optional<ChangeRow> otherRow, finalRow;
    Kind kind = Waiting;
    Winner winner = Site;
    Reason reason = AppliedLater;
};

void recordConflict(Connection &central, const ConflictEntry &e);
// Per site whose change lost a conflict of `job`: how many.
QVector<QPair<SiteRef, int>> conflictLosers(Connection &central, qint64 job);
// "##" lines for the losing site (7-bit ASCII, as every reply line of the hub).
QStringList conflictLines(Connection &central, const SiteRef &site, qint64 job, int max);
// The ledger from `since` on (empty: all of it), oldest first, as `ztrephub conflicts` shows it.
DbResult listConflicts(Connection &central, const QString &since);

}  // namespace zt::hub
