// An action context for database and network tests without a window: a
// connection of its own, the values the test sets, and the log collected in a list.
#pragma once

#include "core/action.h"
#include "core/session.h"
#include "testenv.h"

#include <QStringList>
#include <memory>

namespace zt::test {

struct TestAction {
    std::unique_ptr<Connection> conn;  // the local connection, session statements run
    ActionValues values;
    QStringList lines;                 // every log line, in order
    RequestOpener openRequest;         // null unless the test sets one
    std::shared_ptr<link::RequestAuth> auth;   // the token form, when the test sets one

    // Opens the connection on `database`; throws when the server cannot be reached.
    explicit TestAction(const QString &database = QString()) : conn(connectTestDb(database)) {
        runSessionStatements(*conn);
    }
    ActionContext context() {
        const LogSink log = [this](const QString &line) { lines << line; };
        return ActionContext{*conn, log, values, reportingTlsRefusals(openRequest, log), auth};
    }
    QString log() const { return lines.join(QLatin1Char('\n')); }
};

}  // namespace zt::test
