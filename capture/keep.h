// Rows of a whole shadow database kept across its drop (Start over an old shadow
// database, Stop) and carried into the shadow tables built later.
//
// A table is moved into the catalog as ztreplication.kept_<time>_<n>_<shadow db>$<table>
// (cut to 64 characters) with the comment "carry:<shadow db>/<table>", which names
// where its rows belong even when the name was cut.
#pragma once

#include "core/action.h"

#include <QString>

namespace zt::capture {

// Moves every table of `shadowDb` that still holds rows into the catalog, each with
// a log line; with `siteRowsOnly` only tables holding rows captured at this site
// (rep_sync_databaseid = the site's id). Returns how many tables were kept. A
// missing shadow database keeps nothing.
int keepShadowDatabase(const ActionContext &ctx, const QString &shadowDb, bool siteRowsOnly);

// The kept tables of `shadowDb` (each form a kept table has had: the carry mark,
// the comment of a table set aside by a failed rebuild, an older version's name)
// and the rows they hold.
struct KeptRows {
    QStringList tables;
    qlonglong rows = 0;
};
KeptRows keptRowsOf(Connection &db, const QString &shadowDb);

// Drops every kept table of `shadowDb`: their rows are never sent. How many rows went.
qlonglong discardKeptRows(const ActionContext &ctx, const QString &shadowDb);

// Carries the rows kept for `shadowDb` into its tables that exist now, before the
// rows those tables already hold (captured changes keep their order), and drops each
// kept table once carried. A kept table whose shadow table does not exist, or that
// cannot be carried, stays and is logged.
void carryKeptRows(const ActionContext &ctx, const QString &shadowDb);

}  // namespace zt::capture
