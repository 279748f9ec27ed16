// The central copy of one tenant (a DOVozo account's database): the connection the
// data side writes it over, and the one path by which its tables are created or
// widened from a site's structure.
#pragma once

#include "hub/changefile.h"
#include "hub/server.h"

#include <memory>

namespace zt::hub {

// Name of the table in each central database that records which uploads were
// applied, written in the same transaction as their rows. The '-' keeps it apart
// from every table a site can name.
inline QString appliedTable() { return QStringLiteral("`zt-applied`"); }

// Connected, with the session the data side needs, the central database created
// when missing and selected. Throws DbError.
std::unique_ptr<Connection> openCentral(Request &r, const SiteKey &site);

// Creates `table` in the site's central database from the site's CREATE TABLE text
// through the same checked path as "kreiraj_bazu_i_trigere". Empty when done, else why not.
QString createCentralTable(Request &r, const SiteKey &site, const QString &table, const QString &sql);

// The columns the central table has (empty: no such table).
QStringList centralColumns(Connection &central, const QString &table);

// Adds the columns of `site` that the central table lacks, each as the site defines
// it but always nullable (rows from sites without the column leave it empty).
QString widenCentralTable(Connection &central, const TableLayout &site, const QStringList &have);

}  // namespace zt::hub
