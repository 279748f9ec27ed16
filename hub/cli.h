// The command line of ztrephub: serve, and the small administrative commands that
// spare the operator (and the tests) any SQL.
#pragma once

#include <QStringList>

namespace zt::hub {

int runCli(const QStringList &args);

}  // namespace zt::hub
