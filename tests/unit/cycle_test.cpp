// The walk of a cycle over the databases (busy repeats, errors, the final step) and
// the one-action-at-a-time mark.
#include "core/actionguard.h"
#include "sync/cycle.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>

using namespace zt;

namespace {

// Records what the cycle does as short words: "begin", "clear", "E1" (export of
// database 1), "X" (exchange), "finish", "log:<line>".
struct FakeHost : CycleHost {
    // Chooses what checkFolders returns; false makes the cycle fail with this message before it
    // records anything.
    bool foldersOk = true;
    // Returned by count(); zero gives the empty-list walk, which only logs a line.
    int databases = 3;
    int selection = -1;
    std::set<int> busyDatabases;   // the exchange of these always meets a busy server
    std::set<int> busyOnce;        // ... only the first time
    std::set<int> failingExports, failingExchanges;  // end with "export i" / "exchange i"
    int failingDatabase = -1;      // its export throws
    QStringList trace;
    // Set by each export; exchange() reads it to know which database it is exchanging, so it
    // relies on an export coming first.
    int current = -1;
    // Stored by each exchange and read by serverBusy(), so serverBusy() always reports the most
    // recent exchange.
    bool busy = false;

    ActionResult checkFolders() override {
        return foldersOk ? ActionResult::done() : ActionResult::failed("Nemoguć upis/brisanje u folderu /w/");
    }
    void begin() override { trace << "begin"; }
    void clearLog() override { trace << "clear"; }
    void log(const QString &line) override { trace << "log:" + line; }
    int count() override { return databases; }
    int selected() override { return selection; }
    void select(int i) override { selection = i; }
    ActionResult exportDatabase(int i) override {
        // The export also selects the database, so selected() after a walk gives the last one
        // exported.
        selection = current = i;
        // The throw comes before the trace entry, so a failing database leaves no "E" word.
        if (i == failingDatabase) throw std::runtime_error("export failed");
        trace << "E" + QString::number(i);
        return failingExports.count(i) ? ActionResult::failed("export " + QString::number(i)) : ActionResult::done();
    }
    ActionResult exchange() override {
        trace << "X";
        // erase() returns 1 the first time and 0 after that, so a busyOnce database is busy on its
        // first exchange only, while busyDatabases stay busy every time.
        busy = busyDatabases.count(current) > 0 || busyOnce.erase(current) > 0;
        if (busy) return ActionResult::failed("busy " + QString::number(current));
        // A busy exchange has already returned, so "busy i" is reported even if the database is
        // also in failingExchanges.
        return failingExchanges.count(current) ? ActionResult::failed("exchange " + QString::number(current))
                                               : ActionResult::done();
    }
    bool serverBusy() override { return busy; }
    void finish() override { trace << "finish"; }
    void served(int i, const ActionResult &r) override {
        outcomes << QString::number(i) + (r.ok ? QStringLiteral(":ok") : QStringLiteral(":") + r.failure);
    }
    QStringList outcomes;  // "i:ok" or "i:<failure>" per database served
};

// Turns a brace list of C strings into a QStringList, so the expected traces can be written
// inline.
QStringList steps(std::initializer_list<const char *> s) {
    QStringList out;
    for (const char *x : s) out << x;
    return out;
}

}  // namespace

TEST(Cycle, WalksTheListWithBoundedBusyRepeatsAndAlwaysFinishes) {
    // A database that is always busy gets exactly four export/exchange attempts. For "busy second
    // of three" the walk is E0 X, then four E1 X pairs, then E2 X.
    const QStringList fourTimes = steps({"E1", "X", "E1", "X", "E1", "X", "E1", "X"});
    struct Case {
        const char *name;
        int databases;
        // -1 means nothing is selected. With selectedOnly set, the cycle then takes database 0.
        int selection;
        bool selectedOnly;
        std::set<int> busy;
        QStringList walk;  // between "clear" and "finish"
    } cases[] = {
        {"empty list", 0, -1, false, {}, steps({"log:Nema baza za replikaciju !"})},
        {"all three", 3, 2, false, {}, steps({"E0", "X", "E1", "X", "E2", "X"})},
        {"busy second of three", 3, -1, false, {1}, QStringList{"E0", "X"} + fourTimes + QStringList{"E2", "X"}},
        {"busy first is bounded too", 1, -1, false, {0}, steps({"E0", "X", "E0", "X", "E0", "X", "E0", "X"})},
        {"selected only, busy: one attempt", 3, 1, true, {1}, steps({"E1", "X"})},
        {"selected only, none selected: the first", 3, -1, true, {}, steps({"E0", "X"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.databases = c.databases;
        h.selection = c.selection;
        h.busyDatabases = c.busy;
        runCycle(h, c.selectedOnly);
        // Every walk, even the empty one, is framed by begin/clear and ends with finish.
        const QStringList expected = QStringList{"begin", "clear"} + c.walk + QStringList{"finish"};
        EXPECT_EQ(h.trace, expected);
    }
}

// The export of database 1 throws out of runCycle. Finish is still recorded, and database 2 is
// never exported.
TEST(Cycle, AnErrorInTheSecondDatabaseEndsTheWalkAfterTheFinalStep) {
    FakeHost h;
    h.failingDatabase = 1;
    EXPECT_THROW(runCycle(h, false), std::runtime_error);
    EXPECT_EQ(h.trace, steps({"begin", "clear", "E0", "X", "finish"}));
}

// A failed folder check returns its failure as the cycle's result and records nothing, not even
// begin.
TEST(Cycle, AFailedFolderCheckRunsNothing) {
    FakeHost h;
    h.foldersOk = false;
    const ActionResult r = runCycle(h, false);
    EXPECT_TRUE(h.trace.isEmpty());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, QString::fromUtf8("Nemoguć upis/brisanje u folderu /w/"));
}

// The exchange line beats the export line because it comes later in the same attempt. Database 2
// beats database 0 because it is walked later. A busy-once database still ends as served.
TEST(Cycle, FailsWithTheLastFailureOfADatabasesLastAttempt) {
    struct Case {
        const char *name;
        bool selectedOnly;
        std::set<int> failingExports, failingExchanges, busy, busyOnce;
        const char *failure;  // nullptr: the cycle succeeds
    } cases[] = {
        {"all served", false, {}, {}, {}, {}, nullptr},
        {"a table kept its rows", false, {1}, {}, {}, {}, "export 1"},
        {"the exchange's line wins over its export's", false, {1}, {1}, {}, {}, "exchange 1"},
        {"two databases failed: the later one", false, {}, {0, 2}, {}, {}, "exchange 2"},
        {"busy once, then served", false, {}, {}, {}, {1}, nullptr},
        {"busy on every attempt", false, {}, {}, {1}, {}, "busy 1"},
        {"selected only", true, {}, {0}, {}, {}, "exchange 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.failingExports = c.failingExports;
        h.failingExchanges = c.failingExchanges;
        h.busyDatabases = c.busy;
        h.busyOnce = c.busyOnce;
        const ActionResult r = runCycle(h, c.selectedOnly);
        // A null failure means the cycle succeeded with an empty failure text.
        EXPECT_EQ(r.ok, c.failure == nullptr);
        EXPECT_EQ(r.failure, c.failure ? QString(c.failure) : QString());
    }
    FakeHost empty;
    empty.databases = 0;
    EXPECT_TRUE(runCycle(empty, false).ok);
}

// Only the first ActionScope takes the mark and tests true. The nested one tests false and writes
// a single busy line that names the running action. Leaving the first scope frees the mark.
TEST(ActionGuard, ASecondActionIsRefusedWithOneLineUntilTheFirstEnds) {
    ActionMark mark;
    QStringList log;
    auto sink = [&](const QString &l) { log << l; };
    {
        ActionScope first(mark, "sinhronizacija", sink);
        ASSERT_TRUE(first);
        EXPECT_EQ(mark.running(), "sinhronizacija");
        ActionScope nested(mark, "Start", sink);
        EXPECT_FALSE(nested);
        EXPECT_EQ(log, QStringList({actionBusyLine("sinhronizacija")}));
    }
    EXPECT_FALSE(mark.busy());
    ActionScope later(mark, "Start", sink);
    EXPECT_TRUE(later);
    // The later scope succeeds quietly, so the log still holds only the nested scope's refusal.
    EXPECT_EQ(log.size(), 1);
}

// served() is called once per database with its final attempt: database 0 is served after one busy
// try, database 1 reports its last "busy 1", and database 2 reports its export failure. The result
// is also tested as a bool.
TEST(Cycle, EachDatabaseIsServedOnceWithItsLastAttempt) {
    FakeHost h;
    h.busyOnce = {0};          // busy, then through: served
    h.busyDatabases = {1};     // busy every time: its last attempt counts
    h.failingExports = {2};
    EXPECT_FALSE(runCycle(h, false));
    EXPECT_EQ(h.outcomes, QStringList({"0:ok", "1:busy 1", "2:export 2"}));

    // With selectedOnly set, only the selected database 2 is served.
    FakeHost one;
    one.selection = 2;
    EXPECT_TRUE(runCycle(one, true));
    EXPECT_EQ(one.outcomes, QStringList{"2:ok"});
}
