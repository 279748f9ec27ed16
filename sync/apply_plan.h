// How one window of received rows is replayed: which rows go together into one
// set-based statement and which run alone, so that the end state is the one of
// replaying every row on its own in capture order. Pure: no database here.
#pragma once

#include <QString>
#include <vector>

namespace zt::apply {

// What the business table allows (decided once per table from its engine,
// triggers, unique indexes and key column types).
struct PlanRules {
    bool setInsert = false;  // runs of inserts as one "insert ignore ... select ... order by rep_sync_id"
    bool setDelete = false;  // runs of deletes as one multi-table delete
    bool setUpdate = false;  // runs of updates as one multi-table update
    // Keys compare exactly on the client (whole-number key columns): update runs
    // are checked here; otherwise the server checks each update run.
    bool clientKeys = false;
    // Rows on distinct keys may change places (waves): only with client keys,
    // the key as the only unique index and all three set forms allowed.
    bool reorder = false;
    int maxRun = 5000;
};

// One received row as the plan sees it.
struct PlanRow {
    qlonglong syncId = 0;
    QString action;   // "I", "D", "U" or another letter (no statement)
    QString oldKey;   // rep_old_ values joined (client keys only)
    QString newKey;   // the row's own key values joined (client keys only)
    bool alone = false;  // must run on its own (a NULL key, a key the server would generate)
};

struct PlanStep {
    bool set = false;        // one set-based statement over `rows`; else one row alone
    bool checkOnServer = false;  // an update run whose keys the server must prove distinct
    QString action;
    std::vector<int> rows;   // indexes into the window, in capture order
};

// The steps of one window, in the order they must run. Rows with another action
// get no step.
std::vector<PlanStep> planWindow(const std::vector<PlanRow> &rows, const PlanRules &rules);

}  // namespace zt::apply
