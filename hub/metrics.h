// Read-only metrics of the hub in the Prometheus text format: the counters the hub
// keeps while it runs (requests by command and result, site lease waits) and what
// its catalog holds (sites, last "sinhronizuj" per site, archives waiting and
// quarantined, jobs and rows applied).
#pragma once

#include "core/db.h"

#include <QString>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace zt::hub {

class HubMetrics {
public:
    // One finished request: `command` a word of the command table (else "unknown"),
    // `result` ok, busy, refused or error.
    void noteRequest(const QString &command, const QString &result);
    // One attempt at a site's lease that had to wait (`waitedMs`), and whether it got it.
    void noteLeaseWait(qint64 waitedMs, bool acquired);
    // A statement or transaction run again after a deadlock (on a cluster mostly a
    // write that lost certification against another node's): in the catalog or in a
    // central database.
    enum class Store { Catalog, Central };
    void noteDeadlockRetry(Store where);
    // The counters as metric lines.
    QString counters() const;

private:
    mutable std::mutex m_;
    std::map<std::pair<std::string, std::string>, qint64> requests_;
    std::atomic<qint64> leaseWaits_{0}, leaseTimeouts_{0}, leaseWaitMs_{0};
    std::atomic<qint64> catalogRetries_{0}, centralRetries_{0};
};

// The process's metrics (one hub per process).
HubMetrics &hubMetrics();

// How a request ended, for the request counter: from the handler's outcome and the
// problem that kept it from being served.
QString requestResult(const QString &outcome, const QString &problem);

// Changes of sites that lost a conflict, over every upload applied (0 before the
// catalog has its conflict counts).
qint64 conflictCount(Connection &catalog);

// The whole scrape: the counters, then what the catalog holds (when `catalog` is
// null or fails, ztrephub_catalog_up 0 and no catalog figures).
QString renderMetrics(const HubMetrics &metrics, Connection *catalog);

// `text` as a label value: backslash, double quote and line feed escaped.
QString labelValue(const QString &text);

}  // namespace zt::hub
