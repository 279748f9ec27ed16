/*
 * Drives a CycleHost through one cycle. runCycle checks the folders and brackets the walk with
 * begin and finish. walk serves either the selected database once or every index with busy
 * retries.
 */
#include "sync/cycle.h"

namespace zt {

namespace {
// One attempt at a database: its export, then its exchange; the later failure wins.
ActionResult serve(CycleHost &host, int index) {
    ActionResult attempt = host.exportDatabase(index);
    const ActionResult exchanged = host.exchange();
    // The exchange runs even after a failed export. Its failure replaces the export's result, so
    // an export failure survives only when the exchange succeeds.
    if (!exchanged) attempt = exchanged;
    return attempt;
}

ActionResult walk(CycleHost &host, bool selectedOnly) {
    host.clearLog();
    if (host.count() == 0) {
        host.log(QStringLiteral("Nema baza za replikaciju !"));
        return ActionResult::done();
    }
    if (host.selected() < 0) host.select(0);
    if (selectedOnly) {
        const int index = host.selected();
        const ActionResult result = serve(host, index);
        host.served(index, result);
        return result;
    }
    ActionResult result;
    for (int i = 0; i < host.count(); ++i) {
        ActionResult last;
        for (int attempt = 1;; ++attempt) {
            last = serve(host, i);
            // A database whose server keeps answering busy is served at most
            // kMaxAttemptsPerDatabase (4) times before the walk moves on.
            if (!host.serverBusy() || attempt >= kMaxAttemptsPerDatabase) break;
        }
        // a database that got through on a repeated attempt is served
        host.served(i, last);
        if (!last) result = last;
    }
    return result;
}
}  // namespace

ActionResult runCycle(CycleHost &host, bool selectedOnly) {
    const ActionResult folders = host.checkFolders();
    if (!folders) return folders;
    host.begin();
    ActionResult result;
    try {
        result = walk(host, selectedOnly);
    } catch (...) {
        host.finish();
        throw;
    }
    host.finish();
    return result;
}

}  // namespace zt
