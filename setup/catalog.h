// The replication catalog: the database `ztreplication` and its four tables.
#pragma once

#include <QStringList>

namespace zt::setup {

// The statements that create the catalog, in order: the database, then tbl_basic,
// tbl_clients, tbl_information and tbl_tables. Run together, and only when the
// database itself is missing; an existing catalog is never altered.
QStringList catalogCreateStatements();

// Width of the two password columns: they hold the protected form, which is longer
// than the password typed.
constexpr int kSecretColumnWidth = 512;

}  // namespace zt::setup
