// Rows of a send shadow table that a rebuild must not lose: captured changes not
// yet exported and received changes not yet applied. They are copied into the
// rebuilt table ahead of everything captured later; rows that cannot be copied
// (a new key column they cannot fill, for instance) wait in a kept_ table of the
// program's own catalog, which neither the export nor the stop operation
// touches, and are tried again on the next rebuild.
#pragma once

#include "core/db.h"

#include <QStringList>

namespace zt::capture {

// The catalog database that holds the kept_ tables.
QString keepDatabase();

// The kept_ tables of `shadowDb`.`table`, oldest first.
QStringList keptTablesOf(Connection &db, const QString &shadowDb, const QString &table);

// Copies every row of `fromRef` into `intoRef` (columns the two share, by name),
// in `rep_sync_id` order and numbered after the last row of `intoRef`, so the
// counter of `intoRef` goes on after them. One statement: all rows or none.
void copyPendingRows(Connection &db, const QString &fromRef, const QString &intoRef);

// Moves `shadowDb`.`table` into the catalog under a new kept_ name, marked with
// where it came from; returns that name.
QString moveAside(Connection &db, const QString &shadowDb, const QString &table);

// "PAŽNJA: ..." for rows that stay in a kept_ table.
QString keptRowsLine(const QString &shadowDb, const QString &table, const QString &kept, const QString &reason);

}  // namespace zt::capture
