// Tests that write the catalog database `ztreplication` of the private MariaDB hold
// this lock for their whole run, so that CTest running tests side by side never
// lets two of them rewrite the catalog at once. A MariaDB named lock: it goes with
// its connection, also when a test fails.
#pragma once

#include "testenv.h"

#include <stdexcept>

namespace zt::test {

class CatalogLock {
public:
    CatalogLock() : c_(connectTestDb()) {
        const DbResult r = c_->query(QStringLiteral("select get_lock('zt_test_catalog', 300)"));
        if (r.text(0, 0) != QLatin1String("1")) throw std::runtime_error("catalog lock not granted");
    }

private:
    std::unique_ptr<Connection> c_;
};

}  // namespace zt::test
