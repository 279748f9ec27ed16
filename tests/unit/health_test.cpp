// Status at a glance: a run of cycles per database gives the failures in a row, the
// last error kept until a success, the notices, and the program's state.
#include "sync/health.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt::sync;

TEST(Health, RunsOfCyclesGiveNoticesOnlyAtTheThresholdAndAfterIt) {
    struct Case {
        const char *name;
        QString outcomes;   // one letter per cycle: o ok, f failed
        int notifyAfter;
        QString notices;    // per cycle: . none, F failing, R recovered
        int failuresAtEnd;
        GlanceState state;
    };
    const Case cases[] = {
        {"single hiccups are not told", "ofofo", 3, ".....", 0, GlanceState::InStep},
        {"two in a row below three", "ffo", 3, "...", 0, GlanceState::InStep},
        {"third failure tells once", "ffff", 3, "..F.", 4, GlanceState::Failing},
        {"recovery after a told run", "fffo", 3, "..FR", 0, GlanceState::InStep},
        {"a second run tells again", "fffoffff", 3, "..FR..F.", 4, GlanceState::Failing},
        {"threshold one", "fof", 1, "FRF", 1, GlanceState::Failing},
        {"threshold below one counts as one", "f", 0, "F", 1, GlanceState::Failing},
        {"a failure just now fails the glance", "oof", 3, "...", 1, GlanceState::Failing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseHealth h;
        h.database = QStringLiteral("opp0012026");
        QString got;
        QDateTime t(QDate(2026, 12, 1), QTime(10, 0));
        for (const QChar o : c.outcomes) {
            t = t.addSecs(1800);
            const bool ok = o == QLatin1Char('o');
            const Notice n = recordOutcome(h, t, ok, ok ? QString() : QStringLiteral("Greška ") + t.toString(), c.notifyAfter);
            got += n == Notice::Failing ? QLatin1Char('F') : n == Notice::Recovered ? QLatin1Char('R') : QLatin1Char('.');
        }
        EXPECT_EQ(got, c.notices);
        EXPECT_EQ(h.failuresInRow, c.failuresAtEnd);
        EXPECT_EQ(glanceState({h}, false), c.state);
        // the last error stays until a success, with its own time
        EXPECT_EQ(h.lastError.isEmpty(), c.failuresAtEnd == 0);
        if (c.failuresAtEnd) {
            EXPECT_EQ(h.lastError, QStringLiteral("Greška ") + h.lastErrorTime.toString());
        }
        EXPECT_EQ(h.lastOk, c.outcomes.endsWith(QLatin1Char('o')));
    }
}

TEST(Health, StateOfTheProgram) {
    DatabaseHealth fine, failing, never;
    fine.failuresInRow = 0;
    failing.failuresInRow = 2;
    EXPECT_EQ(glanceState({}, false), GlanceState::Stopped);
    EXPECT_EQ(glanceState({}, true), GlanceState::Stopped);  // nothing under replication
    EXPECT_EQ(glanceState({fine, failing}, true), GlanceState::Working);
    EXPECT_EQ(glanceState({fine, failing}, false), GlanceState::Failing);
    EXPECT_EQ(glanceState({fine, never}, false), GlanceState::InStep);
}

TEST(Health, RecordsLastInTheFileAndOldRecordsStillRead) {
    QTemporaryDir dir;
    const QString path = dir.filePath("lastcycle.ini");
    DatabaseHealth h;
    h.database = QStringLiteral("opp/0012026");  // a name an INI key cannot hold as it is
    const QDateTime t(QDate(2026, 12, 1), QTime(10, 0, 5));
    recordOutcome(h, t, true, {}, 3);
    recordOutcome(h, t.addSecs(60), false, QStringLiteral("# Greška: server ne odgovara\tdva"), 3);
    saveHealth(path, h);
    const DatabaseHealth back = loadHealth(path, h.database);
    EXPECT_EQ(back.lastSuccess, t);
    EXPECT_EQ(back.failuresInRow, 1);
    EXPECT_EQ(back.lastError, h.lastError);
    EXPECT_EQ(back.lastErrorTime, t.addSecs(60));
    EXPECT_FALSE(back.lastOk);

    // a file of the older form: time and outcome only
    {
        QFile f(dir.filePath("old.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[a]\ntime=2026-11-30 08:00:00\noutcome=failed\n[b]\ntime=2026-11-30 08:00:00\noutcome=ok\n");
    }
    EXPECT_EQ(loadHealth(dir.filePath("old.ini"), "a").failuresInRow, 1);
    EXPECT_EQ(loadHealth(dir.filePath("old.ini"), "b").lastSuccess, QDateTime(QDate(2026, 11, 30), QTime(8, 0)));
}
