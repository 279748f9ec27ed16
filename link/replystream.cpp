#include "link/replystream.h"

namespace zt::link {

namespace {
const QString kEnd = QStringLiteral("####");
const QString kStruct = QStringLiteral("dajmistruct");
const QString kRecords = QStringLiteral(" slogova ... ");
}  // namespace

void readSyncStream(Session &s, const SyncStreamHandlers &h) {
    QString line = s.readLine();
    while (line != kEnd) {
        if (h.log) h.log(line);
        line = s.readLine();
        if (line == kStruct) {
            const QString table = s.readLine();
            s.writePayload(h.structureText ? h.structureText(table) : QString());
        }
        if (line.endsWith(kRecords)) s.writeLine(QString());
    }
}

void readLinesToHashes(Session &s, const std::function<void(const QString &line)> &line) {
    for (QString l = s.readLine(); l != kEnd; l = s.readLine())
        if (line) line(l);
}

}  // namespace zt::link
