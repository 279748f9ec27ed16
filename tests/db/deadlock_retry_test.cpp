// A statement that is a transaction of its own and loses at a deadlock runs again
// (on a cluster the same error comes from a lost certification); inside an open
// transaction the error reaches the caller, since the whole transaction was undone.
#include "hub/rowapply.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace zt;
using namespace zt::test;

namespace {
const QString kDb = QStringLiteral("zt_deadlock_test");

struct Deadlock {
    std::unique_ptr<Connection> admin = connectTestDb();
    std::unique_ptr<Connection> heavy, victim;
    Deadlock() {
        recreateDatabase(*admin, kDb);
        admin->exec(QStringLiteral("CREATE TABLE %1.t (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB").arg(kDb));
        admin->exec(QStringLiteral("INSERT INTO %1.t SELECT seq, 0 FROM %1.seq_1_to_200").arg(kDb));
        heavy = connectTestDb(kDb);
        victim = connectTestDb(kDb);
        heavy->exec(QStringLiteral("SET SESSION innodb_lock_wait_timeout=20"));
        victim->exec(QStringLiteral("SET SESSION innodb_lock_wait_timeout=20"));
    }
    ~Deadlock() { admin->tryExec(QStringLiteral("DROP DATABASE ") + kDb); }

    // `heavy` holds rows 2 to 150; `statement` on the victim takes row 1 and
    // waits for row 2; then `heavy` asks for row 1: the lighter victim loses.
    void run(const QString &statement, std::atomic<unsigned> &error) {
        run([&] { victim->exec(statement); }, error);
    }
    void run(const std::function<void()> &victimWork, std::atomic<unsigned> &error) {
        heavy->exec(QStringLiteral("START TRANSACTION"));
        heavy->exec(QStringLiteral("UPDATE t SET v=v+10 WHERE id BETWEEN 2 AND 150"));
        std::thread t([&] {
            try {
                victimWork();
            } catch (const DbError &e) {
                error = e.code();
            }
        });
        // the victim waits for row 2 before the cycle closes
        for (int i = 0; i < 100; ++i) {
            const DbResult w = admin->query(QStringLiteral("SELECT COUNT(*) FROM information_schema.INNODB_TRX"
                                                           " WHERE trx_state='LOCK WAIT'"));
            if (w.text(0, 0) != QLatin1String("0")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        heavy->exec(QStringLiteral("UPDATE t SET v=v+10 WHERE id=1"));
        heavy->exec(QStringLiteral("COMMIT"));
        t.join();
    }
    QString sum(const char *where) {
        return admin->query(QStringLiteral("SELECT SUM(v) FROM %1.t WHERE %2").arg(kDb, QLatin1String(where))).text(0, 0);
    }
};
}  // namespace

TEST(DeadlockRetry, AStatementOfItsOwnRunsAgainOnce) {
    Deadlock d;
    int retries = 0;
    d.victim->retryDeadlocks(3, [&] { ++retries; });
    std::atomic<unsigned> error{0};
    d.run(QStringLiteral("UPDATE t SET v=v+1 WHERE id IN (1, 2) ORDER BY id"), error);
    EXPECT_EQ(error.load(), 0u);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(d.sum("id IN (1, 2)"), "22");   // both rows: heavy's 10 each and the victim's 1 once
}

TEST(DeadlockRetry, InsideATransactionTheCallerHearsOfIt) {
    Deadlock d;
    int retries = 0;
    d.victim->retryDeadlocks(3, [&] { ++retries; });
    d.victim->exec(QStringLiteral("START TRANSACTION"));
    d.victim->exec(QStringLiteral("UPDATE t SET v=v+100 WHERE id=200"));   // undone with the rest
    std::atomic<unsigned> error{0};
    d.run(QStringLiteral("UPDATE t SET v=v+1 WHERE id IN (1, 2) ORDER BY id"), error);
    EXPECT_EQ(error.load(), dberr::Deadlock);
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(d.sum("id IN (1, 2, 200)"), "20");
}

// An upload's row that loses at a deadlock is no refused row: the transaction is gone,
// and the rows after it must not run on outside it.
TEST(DeadlockRetry, AnUploadRowThatLosesStopsTheUpload) {
    Deadlock d;
    const hub::TableLayout layout{QStringLiteral("t"), {QStringLiteral("id"), QStringLiteral("v")}, {QStringLiteral("id")}};
    hub::RowApplier rows(*d.victim, QStringLiteral("t"), layout, {QStringLiteral("id"), QStringLiteral("v")});
    const auto update = [](const char *id) {
        return hub::ChangeRow{QByteArray(id), QByteArray("5"), QByteArray(id), std::nullopt, QByteArray("U"), QByteArray("7")};
    };
    d.victim->exec(QStringLiteral("START TRANSACTION"));
    QString refused;
    ASSERT_TRUE(rows.apply(update("1"), refused)) << refused.toStdString();
    std::atomic<unsigned> error{0};
    bool applied = true;
    d.run([&] { applied = rows.apply(update("2"), refused); }, error);
    EXPECT_EQ(error.load(), dberr::Deadlock) << "refused as a row: " << refused.toStdString() << " " << applied;
    EXPECT_EQ(d.sum("id IN (1, 2)"), "20");
}
