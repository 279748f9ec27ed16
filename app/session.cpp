/*
 * Holds the fixed list of session statements, built once on first use, and runs them on a
 * connection in list order.
 */
#include "app/session.h"

namespace zt {

// A function-local static, built once and returned by reference, so callers never rebuild the
// list.
const QStringList &sessionStatements() {
    static const QStringList statements{
        QStringLiteral("set global character_set_server=utf8"), QStringLiteral("set character_set_server=utf8"),
        QStringLiteral("set character_set_database=utf8"),      QStringLiteral("set character_set_client=utf8"),
        QStringLiteral("set character_set_connection=utf8"),    QStringLiteral("SET FOREIGN_KEY_CHECKS=0"),
    };
    return statements;
}

void runSessionStatements(Connection &c) {
    for (const QString &sql : sessionStatements()) c.exec(sql);
}

}  // namespace zt
