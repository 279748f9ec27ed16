// Status at a glance on the window: the record of each database's cycles lasts in
// lastcycle.ini, notices come after N failed cycles and on recovery, and the state
// reaches the title where there is a display without a tray.
#include "app/mainunit.h"
#include "support/testenv.h"

#include <QListWidget>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zt;

TEST(Glance, FailedCyclesNoticeAndRecoveryAndTheTitle) {
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    TZTReplicationForm form;
    form.Timer14->stop();
    form.myglanceintitle = true;  // as on a display without a tray
    form.ini_notifyfailures = 2;
    form.ListBox1->addItems({"opp0012026", "opp0022026"});
    const auto failed = ActionResult::failed(QStringLiteral("# Greška: server ne odgovara"));
    const auto ok = ActionResult::done();

    form.myrecordcycle({{"opp0012026", failed}, {"opp0022026", ok}});
    EXPECT_TRUE(form.mynotices.isEmpty());  // a single hiccup
    EXPECT_EQ(form.myglancestate, sync::GlanceState::Failing);
    EXPECT_TRUE(form.windowTitle().startsWith(form.mycaption + " - greška: opp0012026")) << form.windowTitle().toStdString();
    form.myrecordcycle({{"opp0012026", failed}, {"opp0022026", ok}});
    form.myrecordcycle({{"opp0012026", failed}, {"opp0022026", ok}});
    ASSERT_EQ(form.mynotices.size(), 1);
    EXPECT_EQ(form.mynotices[0],
              QStringLiteral("Replikacija baze opp0012026 ne uspeva 2 ciklusa zaredom: # Greška: server ne odgovara"));
    EXPECT_EQ(form.mylastlogline, form.mynotices[0]);  // the line reaches the log too

    // it lasts: another window reads the same record
    const sync::DatabaseHealth kept = sync::loadHealth(form.mylastcyclefile(), "opp0012026");
    EXPECT_EQ(kept.failuresInRow, 3);
    EXPECT_EQ(kept.lastError, failed.failure);

    form.myrecordcycle({{"opp0012026", ok}, {"opp0022026", ok}});
    ASSERT_EQ(form.mynotices.size(), 2);
    EXPECT_EQ(form.mynotices[1], QStringLiteral("Replikacija baze opp0012026 ponovo radi."));
    EXPECT_EQ(form.myglancestate, sync::GlanceState::InStep);
    EXPECT_EQ(form.windowTitle(), form.mycaption + " - usklađeno");

    form.ListBox1->clear();
    form.myrefreshglance();
    EXPECT_EQ(form.myglancestate, sync::GlanceState::Stopped);
}
