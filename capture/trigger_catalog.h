// The triggers of a business table as the server stores them, and their
// re-creation with the settings they were made under.
#pragma once

#include "core/db.h"
#include "capture/capture_sql.h"

#include <optional>

namespace zt::capture {

// Every trigger on `table` of the connection's current database, ordered by
// event, timing and place; `own` marks the names the suite's own triggers have.
// The capture triggers of this program (sync_ins_ ... sync_autoinc_ + table) are
// left out. information_schema shows a body in utf8mb3, each 4-byte character
// (an emoji) as "?": such a body is read from SHOW CREATE TRIGGER instead.
QList<TriggerInfo> readTriggers(Connection &db, const QString &table);

// The body at the end of `original` (SHOW CREATE TRIGGER's statement) that
// information_schema shows as `shown`: the same text but for 4-byte characters,
// which `shown` holds as "?". Nothing when no such tail exists.
std::optional<QString> bodyFromOriginal(const QString &original, const QString &shown);

// `text` as the bytes a session with character_set_client `charset` sends: nothing
// when the character set is not one of utf8/utf8mb3/utf8mb4, latin1, cp1250,
// cp1251, ascii, or cannot hold the text.
std::optional<QByteArray> encodeForClient(const QString &charset, const QString &text);

// Runs a re-creation of `trigger` under the sql_mode, client character set and
// connection collation it was created with, so that the server reads its body as
// before and keeps those settings; the session's own are restored. Throws the
// server's error, or a DbError (code 0) when the text cannot be written in the
// trigger's character set.
void runUnderTriggerMode(Connection &db, const TriggerInfo &trigger, const QString &sql);

}  // namespace zt::capture
