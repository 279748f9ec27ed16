// A small business database and its shadow database on the private MariaDB, the
// capture functions' action context, and a second connection that plays the
// business software.
#pragma once

#include "action_fixture.h"
#include "capture/capture.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace zt::test {

struct Capture : ::testing::Test {
    TempAppEnv env;
    std::unique_ptr<TestAction> action;  // the program's side
    std::unique_ptr<Connection> app;  // the business software's connection
    QString db, S;

    void SetUp() override {
        // one database per test case: cases run side by side
        db = QStringLiteral("cap_") +
             QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()).toLower().left(40);
        S = QStringLiteral("SYN_7_") + db;
        auto admin = connectTestDb();
        recreateDatabase(*admin, db);
        recreateDatabase(*admin, S);
        admin->exec("create database if not exists ztreplication");
        action = std::make_unique<TestAction>(db);
        action->values.database = db;
        action->values.databaseId = "7";
        app = connectTestDb(db);
    }
    void TearDown() override {
        if (!app) return;
        app->exec("drop database if exists " + quoteName(db));
        app->exec("drop database if exists " + quoteName(S));
    }

    QString log() const { return action->log(); }
    QStringList column(const QString &sql, int col = 0) {
        DbResult r = app->query(sql);
        QStringList out;
        for (int i = 0; i < r.rowCount(); ++i) out << (r.isNull(i, col) ? QStringLiteral("NULL") : r.text(i, col));
        return out;
    }
    // The shadow rows as "values|action|site" lines, in capture order.
    QStringList shadowRows(const QString &table, const QString &valueColumns) {
        return column("select concat_ws('|'," + valueColumns + ",rep_action,rep_sync_databaseid) from " +
                      quoteName(S) + "." + quoteName(table) + " order by rep_sync_id");
    }
    QStringList triggers(const QString &table) {
        return column("select trigger_name from information_schema.triggers where event_object_schema='" + db +
                      "' and event_object_table='" + table + "' order by trigger_name");
    }
    QString body(const QString &trigger) {
        DbResult r = app->query("select action_statement from information_schema.triggers where trigger_schema='" +
                                db + "' and trigger_name='" + trigger + "'");
        return r.empty() ? QString() : r.text(0, 0);
    }
    bool shadowExists(const QString &table) {
        return !app->query("select 1 from information_schema.tables where table_schema='" + S +
                           "' and table_name='" + table + "'")
                    .empty();
    }
};

}  // namespace zt::test
