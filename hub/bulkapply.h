// An upload's rows of one table applied to the central copy a window at a time:
// consecutive inserts as one multi-row "INSERT IGNORE" (rows in file order, so the
// first of two equal keys wins as it does row by row), consecutive deletes as one
// "DELETE" of all their old keys (deletes of one another's rows commute), updates
// one by one with the kept statements. A window runs under a savepoint; when one of
// its multi-row statements is refused, the window is undone and run row by row, so
// that every refused row is refused alone, with its own reason, and the end state
// is the one of RowApplier over the same rows.
#pragma once

#include "hub/rowapply.h"

#include <functional>
#include <map>
#include <vector>

namespace zt::hub {

class BulkApplier {
public:
    using Refused = std::function<void(const ChangeRow &row, const QString &error)>;
    // `sets` false: every row runs alone at once (a table whose changes a savepoint
    // cannot undo, or whose rows need the central state before each of them).
    BulkApplier(Connection &db, const QString &table, const TableLayout &layout, const QStringList &central,
                bool sets, Refused refused, int window = kWindow);
    ~BulkApplier();
    BulkApplier(const BulkApplier &) = delete;
    BulkApplier &operator=(const BulkApplier &) = delete;

    // Takes one row in the layout's shadow form; may run a window. Throws DbError
    // when the connection is lost or the window cannot be undone.
    void add(const ChangeRow &row);
    // Runs the rows still waiting.
    void finish();

    struct Stats {
        int windows = 0;      // windows that stood as run
        int undone = 0;       // windows run again row by row
        int statements = 0;   // multi-row statements run (some undone)
    };
    const Stats &stats() const { return stats_; }

    // Rows per window (by default) and the most rows one statement carries.
    static constexpr int kWindow = 5000;
    static constexpr int kMaxStatementRows = 1000;

private:
    bool runSets();
    void runRows();
    void runInsert(int from, int count);
    void runDelete(int from, int count);
    BoundStatement &statement(const QByteArray &action, int count);

    Connection &db_;
    RowApplier rows_;
    bool sets_;
    Refused refused_;
    int n_ = 0, k_ = 0, perStatement_ = 1, windowRows_ = kWindow;
    QVector<int> common_;   // layout columns the central table has
    QString table_, insertHead_, insertTuple_, deleteHead_, deleteTerm_;
    std::vector<ChangeRow> window_;
    Stats stats_;
    std::map<std::pair<QByteArray, int>, std::unique_ptr<BoundStatement>> statements_;
};

// Whether the central table is one a savepoint can undo (InnoDB).
bool undoableTable(Connection &db, const QString &table);

}  // namespace zt::hub
