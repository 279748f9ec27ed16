/*
 * Reads multi-line replies of the command channel up to the "####" line. Reads go through
 * SilenceCounter, which tracks read time-outs in a row and closes the session after too many of
 * them. readSyncStream also answers two kinds of prompt lines inside the stream; readLinesToHashes
 * only hands each line on.
 */
#include "link/replystream.h"

namespace zt::link {

namespace {
const QString kEnd = QStringLiteral("####");
const QString kStruct = QStringLiteral("dajmistruct");
const QString kRecords = QStringLiteral(" slogova ... ");

// Reads one line and counts the read time-outs in a row; false once the server
// has been silent kMaxSilentReads times running (the session is then closed).
class SilenceCounter {
public:
    SilenceCounter(Session &s, const std::function<void(const QString &)> &log) : s_(s), log_(log) {}
    bool read(QString &line) {
        line = s_.readLine();
        // Any read that does not time out resets the count. For example, time-out, time-out, line,
        // time-out ends at 1.
        silent_ = s_.lastReadTimedOut() ? silent_ + 1 : 0;
        if (silent_ < kMaxSilentReads) return true;
        s_.close();
        if (log_) log_(kServerSilentLine);
        return false;
    }

private:
    Session &s_;
    const std::function<void(const QString &)> &log_;
    int silent_ = 0;
};
}  // namespace

bool readSyncStream(Session &s, const SyncStreamHandlers &h) {
    SilenceCounter reader(s, h.log);
    QString line;
    if (!reader.read(line)) return false;
    while (line != kEnd) {
        // Each line is logged before the next read, so the first line is logged and "####" never
        // is.
        if (h.log) h.log(line);
        if (!reader.read(line)) return false;
        if (line == kStruct) {
            // The table name is read directly from the session, outside the counter, so a time-out
            // here is not counted. Without a structureText handler an empty payload is sent.
            const QString table = s.readLine();
            s.writePayload(h.structureText ? h.structureText(table) : QString());
        }
        if (line.endsWith(kRecords)) s.writeLine(QString());
    }
    return true;
}

bool readLinesToHashes(Session &s, const std::function<void(const QString &line)> &line,
                       const std::function<void(const QString &)> &log) {
    SilenceCounter reader(s, log);
    QString l;
    if (!reader.read(l)) return false;
    while (l != kEnd) {
        if (line) line(l);
        if (!reader.read(l)) return false;
    }
    return true;
}

}  // namespace zt::link
