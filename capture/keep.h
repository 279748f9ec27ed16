// Rows of a whole shadow database kept across its drop (Start over an old shadow
// database, Stop) and carried into the shadow tables built later.
//
// A table is moved into the catalog as ztreplication.kept_<time>_<n>_<shadow db>$<table>
// (cut to 64 characters) with the comment "carry:<shadow db>/<table>", which names
// where its rows belong even when the name was cut.
#pragma once

#include "app/action.h"

#include <QString>

namespace zt::capture {

// Moves every table of `shadowDb` that still holds rows into the catalog, each with
// a log line; with `siteRowsOnly` only tables holding rows captured at this site
// (rep_sync_databaseid = the site's id). Returns how many tables were kept. A
// missing shadow database keeps nothing.
int keepShadowDatabase(const ActionContext &ctx, const QString &shadowDb, bool siteRowsOnly);

// Carries the rows kept for `shadowDb` into its tables that exist now, before the
// rows those tables already hold (captured changes keep their order), and drops each
// kept table once carried. A kept table whose shadow table does not exist, or that
// cannot be carried, stays and is logged.
void carryKeptRows(const ActionContext &ctx, const QString &shadowDb);

}  // namespace zt::capture
