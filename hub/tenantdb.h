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

// Connected over the tenant's own database account (the DOVozo database must belong
// to the site's DOVozo account), its central database selected, with the session the
// data side needs. Throws DbError.
std::unique_ptr<Connection> openCentral(Request &r, const SiteKey &site);

// The structure path of every request that brings a table definition (the same as
// "kreiraj_bazu_i_trigere"): `sql`, the site's CREATE TABLE of `table`, is tried in a
// scratch database, then the central table is created from it or widened by the
// columns it lacks, over the tenant's own account.
struct StructureOutcome {
    bool ok = false;
    bool refused = false;   // the text itself is unacceptable (else the server failed)
    QString why;
};
StructureOutcome applySiteStructure(Request &r, const SiteKey &site, const QString &table, const QString &sql);

// The columns the central table has (empty: no such table), or those of its primary key.
QStringList centralColumns(Connection &central, const QString &table, bool primaryKey = false);

}  // namespace zt::hub
