// Sites converge when two of them change one row between their cycles.
//
// The hub applies a tenant's uploads one after another; that order decides. A site
// applies what was routed to it only after its own changes of the same cycle, so a
// site whose upload changes a row that a change routed to it earlier also changed
// (the archive still waits for it, or it fetched it in one of its last exchanges and
// may have applied it after its own change) would end with the older change while
// the hub and every other site hold the newer one. For every such row the upload's
// job routes to its own site, after everything waiting for it, the central copy's
// state of the row once the upload is applied: an insert and an update with the
// row's values, or a delete (database id 0, which no site has: the site applies it
// and never sends it back). Keys are followed through key changes on both sides.
// Every such meeting of two sites' changes goes into the ledger.
#pragma once

#include "hub/config.h"
#include "hub/convergestore.h"
#include "hub/routing.h"
#include "hub/rowkey.h"

#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace zt::hub {

class Convergence {
public:
    Convergence(Connection &central, DataStore &store, const SiteKey &origin, qint64 job, qint64 syncSeq,
                const ConflictConfig &config);
    ~Convergence();
    Convergence(const Convergence &) = delete;
    Convergence &operator=(const Convergence &) = delete;

    // In the upload's transaction, before its rows: whether anything routed to the
    // origin may reach it after its own changes; then the keys of the upload's rows of
    // the tables it receives.
    bool exposed();
    bool watches(const QString &table) const { return receives_.count(table) > 0; }
    void noteUploadRow(const QString &table, const TableLayout &layout, const ChangeRow &row);

    // In the upload's transaction, before its rows: the keys that rows routed to the
    // origin changed too, followed through key changes, and their central state.
    void findConflicts();
    // Each row of the upload as it is applied: false when it is neither applied nor
    // routed (a table rule kept the central copy).
    bool beforeRow(const QString &table, const ChangeRow &row);
    // A counter rule's column value before the row (the receivers' starting point).
    std::optional<QByteArray> counterBefore(const QString &table, const TableLayout &layout, const ChangeRow &row);
    // After the rows: merged counters, the fix-ups for the origin (and the merged rows
    // for the other receivers), their keys, and the ledger.
    void settle(RouteStage &route, RoutedKeyWriter &keys);

    int conflicts() const { return conflicts_; }
    int fixedRows() const { return fixedRows_; }

private:
    using Hash = HashBytes;
    struct Node;
    struct Component;
    struct Table;

    Node &node(Table &t, const QByteArray &hash, const ChangeRow &key);
    void follow(Table &t);
    void decide(Table &t);
    std::optional<ChangeRow> centralRow(Table &t, const ChangeRow &key);
    void mergeCounter(Table &t, Component &c);
    void record(Table &t, Node &n, const Component &c, bool known);
    QVector<ChangeRow> fixups(Table &t, const Node &n, bool known) const;
    ChangeRow siteRow(const Table &t, const ChangeRow &central, const ChangeRow &key, const char *action) const;

    Connection &db_;
    DataStore &store_;
    SiteKey origin_;
    SiteRef site_;
    qint64 job_, syncSeq_;
    const ConflictConfig &config_;
    std::set<QString> receives_;
    std::map<QString, std::unique_ptr<Table>> tables_;
    int conflicts_ = 0, fixedRows_ = 0;
};

// The keys of one row routed to other sites, for `zt-routed`.
void recordRoutedRow(RoutedKeyWriter &keys, const QString &table, const KeyShape &shape, const ChangeRow &row,
                     const SiteKey &origin, qint64 job, quint32 &rowNo, const std::optional<QByteArray> &base);

}  // namespace zt::hub
