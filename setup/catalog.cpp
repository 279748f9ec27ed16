/*
 * Builds the SQL that creates the replication catalog as a list of statements in run order. Only
 * the two password column widths are filled in at run time.
 */
#include "setup/catalog.h"

namespace zt::setup {

QStringList catalogCreateStatements() {
    // Both password columns take their width from kSecretColumnWidth, which gives varchar(512).
    const QString secret = QStringLiteral("varchar(%1)").arg(kSecretColumnWidth);
    // The database comes first because every table name is qualified with it. tbl_information is
    // keyed by mydatabase alone, so it holds one row per database. tbl_tables includes sendrcv in
    // its key, so one table may be listed once per direction.
    return {
        QStringLiteral("create database ztreplication"),
        QStringLiteral("CREATE TABLE ztreplication.tbl_basic ("
                       "`replicationid` varchar(50) NOT NULL, "
                       "`replicationpass` %1 NOT NULL, "
                       "`databaseid` int(10) DEFAULT NULL, "
                       "PRIMARY KEY (`replicationid`))")
            .arg(secret),
        QStringLiteral("CREATE TABLE ztreplication.tbl_clients ("
                       "`mydatabase` varchar(50) NOT NULL, "
                       "`livedatabase` varchar(50) NOT NULL, "
                       "`ztliveid` varchar(50) NOT NULL, "
                       "`ztlivepass` %1 NOT NULL, "
                       "`status` int(1) NOT NULL DEFAULT 0, "
                       "`autosyncnew` int(1) DEFAULT 1, "
                       "PRIMARY KEY (`mydatabase`))")
            .arg(secret),
        QStringLiteral("CREATE TABLE ztreplication.tbl_information ("
                       "`mydatabase` varchar(50) NOT NULL, "
                       "`tablename` varchar(50) NOT NULL, "
                       "`mytime` datetime DEFAULT NULL, "
                       "`komanda` varchar(2550) NOT NULL, "
                       "PRIMARY KEY (`mydatabase`))"),
        QStringLiteral("CREATE TABLE ztreplication.tbl_tables ("
                       "`ztliveid` varchar(50) NOT NULL, "
                       "`replicationid` varchar(50) NOT NULL, "
                       "`databaseid` int(11) NOT NULL, "
                       "`mydatabase` varchar(50) NOT NULL, "
                       "`mytable` varchar(50) NOT NULL, "
                       "`sendrcv` int(1) NOT NULL, "
                       "`dotable` int(1) NOT NULL DEFAULT 0, "
                       "`uslov` varchar(255) DEFAULT NULL, "
                       "PRIMARY KEY (`ztliveid`,`replicationid`,`databaseid`,`mydatabase`,`mytable`,`sendrcv`))"),
    };
}

}  // namespace zt::setup
