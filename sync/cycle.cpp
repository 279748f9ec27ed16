#include "sync/cycle.h"

namespace zt {

namespace {
void walk(CycleHost &host, bool selectedOnly) {
    host.clearLog();
    if (host.count() == 0) {
        host.log(QStringLiteral("Nema baza za replikaciju !"));
        return;
    }
    if (host.selected() < 0) host.select(0);
    if (selectedOnly) {
        host.exportDatabase(host.selected());
        host.exchange();
        return;
    }
    for (int i = 0; i < host.count(); ++i) {
        for (int attempt = 1;; ++attempt) {
            host.exportDatabase(i);
            host.exchange();
            if (!host.serverBusy() || attempt >= kMaxAttemptsPerDatabase) break;
        }
    }
}
}  // namespace

void runCycle(CycleHost &host, bool selectedOnly) {
    if (!host.checkFolders()) return;
    host.begin();
    try {
        walk(host, selectedOnly);
    } catch (...) {
        host.finish();
        throw;
    }
    host.finish();
}

}  // namespace zt
