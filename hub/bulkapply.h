// An upload's rows of one table applied to the central copy a window at a time, as
// set statements: inserts as multi-row "INSERT IGNORE" (in file order, so the first
// of two equal keys wins as it does row by row), deletes as one "DELETE" of their
// old keys, updates as one "UPDATE … JOIN" of their staged old keys and new values.
// Where the table allows it (WindowStage), rows of different keys run out of file
// order, in layers that keep the order of each key's rows; elsewhere only
// consecutive inserts or deletes go together and updates run one by one. A window
// runs under a savepoint; when one of its set statements is refused or warns, the
// window is undone and run row by row, so that every refused row is refused alone,
// with its own reason, and the end state is the one of RowApplier over the same rows.
#pragma once

#include "hub/bulkstage.h"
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
        int updates = 0;      // of them, updates of several rows
    };
    const Stats &stats() const { return stats_; }

    // Rows per window (by default) and the most rows one statement carries.
    static constexpr int kWindow = 5000;
    static constexpr int kMaxStatementRows = 1000;

private:
    using Pending = std::vector<std::pair<int, QString>>;
    bool runSets();
    void runRuns(Pending &pending);
    void runLayers(Pending &pending);
    void runAction(const QByteArray &action, const std::vector<int> &rows, Pending &pending);
    void runRows();
    void runInsert(const std::vector<int> &rows);
    void runDelete(const std::vector<int> &rows);
    BoundStatement &statement(const QByteArray &action, int count);

    Connection &db_;
    RowApplier rows_;
    bool sets_;
    Refused refused_;
    int n_ = 0, k_ = 0, perStatement_ = 1, windowRows_ = kWindow;
    QVector<int> common_;   // layout columns the central table has
    QString tableName_;
    TableLayout layout_;
    QVector<int> oldKey_, newKey_;   // a row's rep_old_ key fields; its key columns
    std::unique_ptr<WindowStage> stage_;
    bool stageTried_ = false;
    QString table_, insertHead_, insertTuple_, deleteHead_, deleteTerm_;
    std::vector<ChangeRow> window_;
    Stats stats_;
    std::map<std::pair<QByteArray, int>, std::unique_ptr<BoundStatement>> statements_;
};

// Whether the central table is one a savepoint can undo (InnoDB).
bool undoableTable(Connection &db, const QString &table);

}  // namespace zt::hub
