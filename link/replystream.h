// Readers of the multi-line replies of the command channel.
#pragma once

#include "link/channel.h"

#include <functional>

namespace zt::link {

// Read time-outs in a row after which a streamed reply is given up.
constexpr int kMaxSilentReads = 3;
// The line logged when a streamed reply is given up.
inline const QString kServerSilentLine =
    QStringLiteral("Server ne odgovara: veza je prekinuta posle tri isteka vremena čekanja !");

// What the reader of the "sinhronizuj" reply hands back to its sender.
struct SyncStreamHandlers {
    // every line but the final "####" (the line "dajmistruct" included)
    std::function<void(const QString &line)> log;
    // the text of a table's structure file, asked for by "dajmistruct"
    std::function<QString(const QString &table)> structureText;
};

// Reads the streamed progress of "sinhronizuj" up to "####": answers "dajmistruct"
// with the table's structure text as a payload and a line ending in " slogova ... "
// with an empty line. The first line is only logged. A read time-out gives an
// empty line like any other, but after kMaxSilentReads of them in a row the
// session is closed, kServerSilentLine logged and false returned; true at "####".
bool readSyncStream(Session &s, const SyncStreamHandlers &h);

// Reads lines up to "####" and hands each one (the "####" not) to `line`; gives up
// as readSyncStream does, logging through `log`. True when "####" came.
bool readLinesToHashes(Session &s, const std::function<void(const QString &line)> &line,
                       const std::function<void(const QString &)> &log = {});

}  // namespace zt::link
