// The hub's lease on a site's data work is freed when the request ends in an
// error, also when the error is the catalog's server going away (a restart): the
// site is not left "busy" until the lease runs out.
#include "hub/datastore.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <QThread>

using namespace zt;
using namespace zt::test;

TEST(HubLease, FreedWhenTheCatalogConnectionWasLost) {
    const QString catalog = QStringLiteral("zt_lease_test");
    auto admin = connectTestDb();
    recreateDatabase(*admin, catalog);
    auto request = connectTestDb(catalog);
    hub::prepareDataTables(*request);
    const hub::SiteKey site{QStringLiteral("zt1"), QStringLiteral("rep1"), 7, QStringLiteral("opp1")};
    {
        hub::SiteLease lease(*request, site, 120);
        ASSERT_TRUE(lease.acquire(0));
        // the request's connection dies under it, as in a restart of the server
        const qlonglong id = request->query(QStringLiteral("select connection_id()")).toLongLong(0, 0);
        admin->exec(QStringLiteral("kill connection %1").arg(id));
    }  // the request ends: the lease goes with it

    EXPECT_TRUE(admin->query(QStringLiteral("select lock_owner from %1.data_sites").arg(catalog)).isNull(0, 0));
    auto next = connectTestDb(catalog);
    hub::SiteLease again(*next, site, 120);
    EXPECT_TRUE(again.acquire(0));  // at once, not after 120 s
    again.release();
    admin->exec(QStringLiteral("drop database ") + catalog);
}

// Held longer than its length, the lease is kept by its beat; released, it is free.
TEST(HubLease, KeptByItsBeatPastItsLength) {
    const QString catalog = QStringLiteral("zt_lease_beat_test");
    auto admin = connectTestDb();
    recreateDatabase(*admin, catalog);
    auto request = connectTestDb(catalog);
    hub::prepareDataTables(*request);
    const hub::SiteKey site{QStringLiteral("zt1"), QStringLiteral("rep1"), 7, QStringLiteral("opp1")};
    auto other = connectTestDb(catalog);
    {
        hub::SiteLease lease(*request, site, 1);
        ASSERT_TRUE(lease.acquire(0));
        QThread::msleep(2500);
        hub::SiteLease second(*other, site, 1);
        EXPECT_FALSE(second.acquire(0));
        EXPECT_TRUE(lease.renew());
    }
    hub::SiteLease third(*other, site, 1);
    EXPECT_TRUE(third.acquire(0));
    third.release();
    admin->exec(QStringLiteral("drop database ") + catalog);
}
