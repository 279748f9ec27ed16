/*
 * Reads a table's triggers from information_schema and replays statements under each trigger's
 * stored session settings. readTriggers drops the program's capture triggers. When a body holds
 * '?', it asks SHOW CREATE TRIGGER for the original text and cuts the body from its end with
 * bodyFromOriginal; if that fails, it sets bodyReadable to false. runUnderTriggerMode encodes the
 * SQL with encodeForClient in the trigger's client character set and switches sql_mode, character
 * set and collation only where they differ from the session. It then runs the bytes and restores
 * the session's values, including after an error.
 */
#include "capture/trigger_catalog.h"

#include "core/ansicodec.h"

namespace zt::capture {

std::optional<QString> bodyFromOriginal(const QString &original, const QString &shown) {
    // walk back over as many code points as `shown` has (it holds no surrogates)
    int at = original.size();
    // Each character of `shown` stands for one code point, so a surrogate pair moves `at` back two
    // units. For example, 'x', a non-BMP character and 'y' make 4 units, and shown 'x?y' takes 3
    // steps over all 4.
    for (int n = 0; n < shown.size(); ++n) {
        // An original with fewer code points than `shown` has no matching tail.
        if (at == 0) return std::nullopt;
        --at;
        if (at > 0 && original[at].isLowSurrogate() && original[at - 1].isHighSurrogate()) --at;
    }
    const QString tail = original.mid(at);
    QString asShown;
    asShown.reserve(tail.size());
    // Rebuilds the text as information_schema shows it: each surrogate pair becomes one '?', and
    // every other unit is copied.
    for (int i = 0; i < tail.size(); ++i) {
        if (tail[i].isHighSurrogate() && i + 1 < tail.size() && tail[i + 1].isLowSurrogate()) {
            asShown += QLatin1Char('?');
            ++i;
        } else {
            asShown += tail[i];
        }
    }
    // A literal '?' in the original is copied unchanged, so it still matches. Any other difference
    // means this tail is not the shown body.
    if (asShown != shown) return std::nullopt;
    return tail;
}

std::optional<QByteArray> encodeForClient(const QString &charset, const QString &text) {
    const QString cs = charset.toLower();
    // An empty character set is treated as UTF-8.
    if (cs.isEmpty() || cs == QLatin1String("utf8") || cs == QLatin1String("utf8mb3") ||
        cs == QLatin1String("utf8mb4"))
        return text.toUtf8();
    // Any character above 0x7F is refused. What passes is plain ASCII, so toLatin1 produces the
    // same bytes.
    if (cs == QLatin1String("ascii")) {
        for (QChar c : text)
            if (c.unicode() > 0x7f) return std::nullopt;
        return text.toLatin1();
    }
    // the server's latin1 is Windows-1252, undefined bytes mapping to the same code point
    const char *page = cs == QLatin1String("latin1")   ? "windows-1252"
                       : cs == QLatin1String("cp1250") ? "windows-1250"
                       : cs == QLatin1String("cp1251") ? "windows-1251"
                                                       : nullptr;
    if (!page) return std::nullopt;
    const std::optional<AnsiCodec> codec = AnsiCodec::forName(QLatin1String(page));
    if (!codec) return std::nullopt;
    QByteArray bytes = codec->encode(text);
    // encode writes '?' for a character the page lacks, so decoding does not give back the text
    // and the character set is refused.
    if (codec->decode(bytes) != text) return std::nullopt;  // a character the page cannot hold
    return bytes;
}

QList<TriggerInfo> readTriggers(Connection &db, const QString &table) {
    // the name patterns of the suite's own triggers, as the server's LIKE reads them
    const DbResult r = db.query(QStringLiteral(
        "select trigger_name, event_manipulation, action_timing, event_object_table, action_statement, definer, "
        "sql_mode, action_order, (trigger_name like 'sync_%' or trigger_name like 'upd%' or trigger_name like 'ins%' "
        "or trigger_name like 'del%'), character_set_client, collation_connection from information_schema.triggers "
        "where trigger_schema=database() and event_object_table=? order by event_manipulation, action_timing, "
        "action_order"), {table});
    // These names are removed case-insensitively below, so capture triggers never reach the
    // caller, even though the `own` pattern would match them too.
    QStringList capture;
    for (const char *prefix : {"sync_ins_", "sync_upd_", "sync_del_", "sync_autoinc_"})
        capture << QLatin1String(prefix) + table;
    QList<TriggerInfo> out;
    for (int i = 0; i < r.rowCount(); ++i) {
        TriggerInfo t;
        t.name = r.text(i, 0);
        if (capture.contains(t.name, Qt::CaseInsensitive)) continue;
        t.event = r.text(i, 1);
        t.timing = r.text(i, 2);
        t.table = r.text(i, 3);
        t.body = r.text(i, 4);
        t.definer = r.text(i, 5);
        t.sqlMode = r.text(i, 6);
        t.order = int(r.toLongLong(i, 7));
        // The LIKE expression in the query comes back as 0 or 1.
        t.own = r.toLongLong(i, 8) != 0;
        t.clientCharset = r.text(i, 9);
        t.connectionCollation = r.text(i, 10);
        if (t.body.contains(QLatin1Char('?'))) {
            // maybe a 4-byte character: the server's own text, read on this utf8mb4 connection
            std::optional<QString> body;
            // A failed SHOW CREATE TRIGGER is ignored. The body then stays as information_schema
            // gave it and is marked unreadable.
            try {
                const DbResult c = db.query(QStringLiteral("show create trigger ") + quoteName(t.name));
                const int column = c.columnIndex(QStringLiteral("SQL Original Statement"));
                // The column is looked up by name. An empty result or a missing column leaves
                // `body` empty.
                if (!c.empty() && column >= 0) body = bodyFromOriginal(c.text(0, column), t.body);
            } catch (const DbError &) {
            }
            if (body)
                t.body = *body;
            else
                t.bodyReadable = false;
        }
        out << t;
    }
    return out;
}

void runUnderTriggerMode(Connection &db, const TriggerInfo &trigger, const QString &sql) {
    // Encoding happens before any session setting changes, so a text the character set cannot hold
    // fails with nothing to restore.
    const std::optional<QByteArray> bytes = encodeForClient(trigger.clientCharset, sql);
    if (!bytes)
        throw DbError(0, QStringLiteral("Tekst trigera ") + trigger.name +
                             QStringLiteral(" ne može da se zapiše u skupu znakova ") + trigger.clientCharset);
    // The session's current values are read here so restore() can put them back.
    const DbResult r =
        db.query(QStringLiteral("select @@session.sql_mode, @@session.character_set_client, @@session.collation_connection"));
    const QString mode = r.text(0, 0), charset = r.text(0, 1), collation = r.text(0, 2);
    const bool switchMode = mode != trigger.sqlMode;
    // An empty trigger character set leaves the session's character settings alone. A different
    // collation on its own is enough to switch both.
    const bool switchCharset = !trigger.clientCharset.isEmpty() &&
                               (charset != trigger.clientCharset || collation != trigger.connectionCollation);
    // Restores the character settings first, then sql_mode. Each is restored only if it was
    // switched.
    const auto restore = [&] {
        if (switchCharset)
            db.exec(QStringLiteral("set session character_set_client=?, collation_connection=?"), {charset, collation});
        if (switchMode) db.exec(QStringLiteral("set session sql_mode=?"), {mode});
    };
    try {
        if (switchMode) db.exec(QStringLiteral("set session sql_mode=?"), {trigger.sqlMode});
        if (switchCharset) {
            // An empty stored collation keeps the session's current one.
            const QString triggerCollation =
                trigger.connectionCollation.isEmpty() ? collation : trigger.connectionCollation;
            db.exec(QStringLiteral("set session character_set_client=?, collation_connection=?"),
                    {trigger.clientCharset, triggerCollation});
        }
        // The statement goes out as the bytes encoded above, matching the character_set_client
        // just set.
        db.execBytes(*bytes);
    } catch (const DbError &) {
        try {
            restore();
        } catch (const DbError &) {
        }
        throw;
    }
    restore();
}

}  // namespace zt::capture
