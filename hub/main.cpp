// Reference replication hub: entry point.
#include "core/nocore.h"
#include "hub/cli.h"

#include <QCoreApplication>
#include <mysql.h>

int main(int argc, char **argv) {
    zt::disableCoreDumps();
    QCoreApplication app(argc, argv);
    // Before any thread opens a database connection.
    mysql_library_init(0, nullptr, nullptr);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    const int rc = zt::hub::runCli(args);
    mysql_library_end();
    return rc;
}
