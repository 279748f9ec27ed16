/*
 * Runs a fixed list of statements on a connection, in array order, setting utf8 character sets and
 * switching off foreign-key checks for the session.
 */
#include "core/session.h"

namespace zt {

namespace {
const char *const kSessionStatements[] = {
    "set global character_set_server=utf8", "set character_set_server=utf8",
    "set character_set_database=utf8",      "set character_set_client=utf8",
    "set character_set_connection=utf8",    "SET FOREIGN_KEY_CHECKS=0",
};
}  // namespace

void runSessionStatements(Connection &c) {
    // Each statement goes through Connection::exec, one at a time.
    for (const char *sql : kSessionStatements) c.exec(QString::fromLatin1(sql));
}

}  // namespace zt
