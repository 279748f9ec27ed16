// The replication catalog `ztreplication` has one fixed name on the shared test
// server, so tests that create, drop or fill it take this lock (a file lock under
// the test root, shared by every test process) for their whole run.
#pragma once

namespace zt::test {

class CatalogLock {
public:
    CatalogLock();
    ~CatalogLock();
    CatalogLock(const CatalogLock &) = delete;
    CatalogLock &operator=(const CatalogLock &) = delete;
private:
    int fd_ = -1;
};

}  // namespace zt::test
