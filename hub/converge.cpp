#include "hub/converge.h"

#include "hub/conflictledger.h"
#include "hub/tenantdb.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>

namespace zt::hub {

namespace {
constexpr int kMaxNodesPerTable = 100000;   // keys followed through key changes, per upload and table

int indexOf(const QStringList &names, const QString &name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i].compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

bool isBinaryType(const QString &t) {
    static const QStringList binary{QStringLiteral("binary"),   QStringLiteral("varbinary"), QStringLiteral("tinyblob"),
                                    QStringLiteral("blob"),     QStringLiteral("mediumblob"), QStringLiteral("longblob"),
                                    QStringLiteral("bit"),      QStringLiteral("geometry"), QStringLiteral("point"),
                                    QStringLiteral("linestring"), QStringLiteral("polygon")};
    return binary.contains(t, Qt::CaseInsensitive);
}
bool isTextType(const QString &t) {
    static const QStringList text{QStringLiteral("char"), QStringLiteral("varchar"), QStringLiteral("tinytext"),
                                  QStringLiteral("text"), QStringLiteral("mediumtext"), QStringLiteral("longtext"),
                                  QStringLiteral("enum"), QStringLiteral("set"), QStringLiteral("json")};
    return text.contains(t, Qt::CaseInsensitive);
}

// Minimal union-find over node indexes.
struct Groups {
    std::vector<int> up;
    explicit Groups(int n) : up(size_t(n)) { std::iota(up.begin(), up.end(), 0); }
    int top(int i) { return up[size_t(i)] == i ? i : up[size_t(i)] = top(up[size_t(i)]); }
    void join(int a, int b) { up[size_t(top(a))] = top(b); }
};
}  // namespace

struct Convergence::Node {
    QByteArray hash;
    ChangeRow key;                   // in primary-key order
    bool inUpload = false;           // a row of the upload has this key (old or new)
    QVector<RoutedKey> routed;       // rows routed to the origin with this key
    int component = -1;
    std::optional<ChangeRow> pre, post;   // the central row (central column order), before and after
    // What the upload's rows did to it, as they were applied.
    bool touched = false, present = false, insertOrDelete = false;
    ChangeRow image;                 // the origin's row as its last change left it here
    QByteArray lastAction;
};

struct Convergence::Component {
    std::vector<QByteArray> hashes;
    enum Way { LastApplied, KeepCentral, Counter } way = LastApplied;
    bool moves = false;     // a key change is part of it
    bool merged = false;    // Counter: the increments were added up
    bool counterBroken = false;   // an insert or delete of the origin among its rows
};

struct Convergence::Table {
    QString name;
    TableLayout layout;   // the origin's
    KeyShape shape;
    TableRule rule;
    struct UploadKey {
        Hash hash;
        quint32 at, size;   // the key's bytes in `keyBytes`
        bool operator<(const UploadKey &o) const { return hash < o.hash; }
    };
    std::vector<UploadKey> uploadKeys;   // sorted by hash once all are in
    QByteArray keyBytes;
    struct Move {
        QByteArray from, to;
        ChangeRow fromKey, toKey;
    };
    QVector<Move> moves;
    std::map<QByteArray, Node> nodes;
    std::vector<Component> components;
    QStringList centralColumns, centralTypes;
    QString selectList;
    Table(const QString &n, const TableLayout &l, const TableRule &r) : name(n), layout(l), shape(l), rule(r) {}

    const UploadKey *uploadKey(const QByteArray &h) const {
        UploadKey k{};
        std::memcpy(k.hash.data(), h.constData(), k.hash.size());
        const auto it = std::lower_bound(uploadKeys.begin(), uploadKeys.end(), k);
        return it != uploadKeys.end() && it->hash == k.hash ? &*it : nullptr;
    }
    Component *componentOf(const QByteArray &h) {
        const auto it = nodes.find(h);
        return it == nodes.end() || it->second.component < 0 ? nullptr : &components[size_t(it->second.component)];
    }
};

Convergence::Convergence(Connection &central, DataStore &store, const SiteKey &origin, qint64 job, qint64 syncSeq,
                         const ConflictConfig &config)
    : db_(central), store_(store), origin_(origin), site_{origin.databaseid, origin.replicationid}, job_(job),
      syncSeq_(syncSeq), config_(config) {
    for (const QString &t : store_.receiveTables(origin)) receives_.insert(t);
}

Convergence::~Convergence() = default;

bool Convergence::exposed() {
    return !receives_.empty() && anyRoutedTo(db_, site_, syncSeq_ - config_.window);
}

void Convergence::noteUploadRow(const QString &name, const TableLayout &layout, const ChangeRow &row) {
    auto &slot = tables_[name];
    if (!slot) slot = std::make_unique<Table>(name, layout, config_.rule(name));
    Table &t = *slot;
    if (!t.shape.ok()) return;
    const QByteArray action = t.shape.action(row);
    const auto add = [&t](const QByteArray &h, const ChangeRow &key) {
        Table::UploadKey k{};
        std::memcpy(k.hash.data(), h.constData(), k.hash.size());
        const QByteArray bytes = hub::keyBytes(key);
        k.at = quint32(t.keyBytes.size());
        k.size = quint32(bytes.size());
        t.keyBytes += bytes;
        t.uploadKeys.push_back(k);
    };
    const ChangeRow newKey = t.shape.newKey(row);
    const QByteArray to = keyHash(name, newKey);
    if (action == "I") return add(to, newKey);
    const ChangeRow oldKey = t.shape.oldKey(row);
    const QByteArray from = keyHash(name, oldKey);
    add(from, oldKey);
    if (action == "U" && from != to) {
        add(to, newKey);
        t.moves << Table::Move{from, to, oldKey, newKey};
    }
}

Convergence::Node &Convergence::node(Table &t, const QByteArray &hash, const ChangeRow &key) {
    auto it = t.nodes.find(hash);
    if (it == t.nodes.end()) {
        it = t.nodes.emplace(hash, Node{}).first;
        it->second.hash = hash;
        it->second.key = key;
        const Table::UploadKey *mine = t.uploadKey(hash);
        it->second.inUpload = mine != nullptr;
        // Hits of the packed sets carry no key fields: the upload's spelling serves.
        if (mine && key.isEmpty()) it->second.key = keyFromBytes(t.keyBytes.mid(mine->at, mine->size));
    }
    return it->second;
}

void Convergence::findConflicts() {
    for (auto &[name, t] : tables_) {
        if (!t->shape.ok() || t->uploadKeys.empty() || !watches(name)) continue;
        std::stable_sort(t->uploadKeys.begin(), t->uploadKeys.end());
        t->uploadKeys.erase(std::unique(t->uploadKeys.begin(), t->uploadKeys.end(),
                                        [](const Table::UploadKey &a, const Table::UploadKey &b) { return a.hash == b.hash; }),
                            t->uploadKeys.end());
        QVector<QByteArray> hashes;
        std::vector<Hash> sorted;
        hashes.reserve(qsizetype(t->uploadKeys.size()));
        sorted.reserve(t->uploadKeys.size());
        for (const Table::UploadKey &k : t->uploadKeys) {
            hashes << QByteArray(reinterpret_cast<const char *>(k.hash.data()), qsizetype(k.hash.size()));
            sorted.push_back(k.hash);
        }
        const qint64 since = syncSeq_ - config_.window;
        for (const RoutedKey &hit : routedToSite(db_, site_, since, hashes) + routedSetsToSite(db_, site_, since, sorted))
            node(*t, hit.hash, keyFromBytes(hit.key)).routed << hit;
        for (auto &n : t->nodes)   // in the order of the jobs, as the rules read them
            std::stable_sort(n.second.routed.begin(), n.second.routed.end(),
                             [](const RoutedKey &a, const RoutedKey &b) { return a.job < b.job; });
        if (t->nodes.empty()) continue;
        follow(*t);
        decide(*t);
    }
}

// Adds the keys linked to the conflicting ones by key changes (the upload's, and those
// of rows routed to the origin), until none is new.
void Convergence::follow(Table &t) {
    std::deque<QByteArray> queue;
    for (const auto &n : t.nodes) queue.push_back(n.first);
    std::set<std::tuple<qint64, quint32, quint32>> rowsSeen;
    while (!queue.empty() && int(t.nodes.size()) < kMaxNodesPerTable) {
        const QByteArray h = queue.front();
        queue.pop_front();
        for (const Table::Move &m : t.moves) {
            const bool isFrom = m.from == h, isTo = m.to == h;
            if (!isFrom && !isTo) continue;
            const QByteArray &other = isFrom ? m.to : m.from;
            if (t.nodes.count(other)) continue;
            node(t, other, isFrom ? m.toKey : m.fromKey);
            queue.push_back(other);
        }
        const QVector<RoutedKey> routed = t.nodes[h].routed;
        for (const RoutedKey &r : routed) {
            if (r.rowNo == 0 || !rowsSeen.insert({r.job, r.rowNo, r.receiver}).second) continue;
            for (const RoutedKey &k : keysOfRow(db_, r)) {
                if (t.nodes.count(k.hash)) {
                    Node &known = t.nodes[k.hash];
                    const bool have = std::any_of(known.routed.begin(), known.routed.end(), [&](const RoutedKey &x) {
                        return x.job == k.job && x.rowNo == k.rowNo && x.receiver == k.receiver;
                    });
                    if (!have) known.routed << k;
                    continue;
                }
                Node &added = node(t, k.hash, keyFromBytes(k.key));
                added.routed << k;
                // Other rows routed to the origin on the key the move reached.
                Hash one;
                std::memcpy(one.data(), k.hash.constData(), one.size());
                const qint64 since = syncSeq_ - config_.window;
                for (const RoutedKey &more : routedToSite(db_, site_, since, {k.hash}) + routedSetsToSite(db_, site_, since, {one}))
                    if (!(more.job == k.job && more.rowNo == k.rowNo && more.receiver == k.receiver))
                        added.routed << more;
                queue.push_back(k.hash);
            }
        }
    }
}

// Groups the keys into components, reads their central state and picks each
// component's rule.
void Convergence::decide(Table &t) {
    std::vector<QByteArray> order;
    std::map<QByteArray, int> at;
    for (const auto &n : t.nodes) {
        at[n.first] = int(order.size());
        order.push_back(n.first);
    }
    Groups g(int(order.size()));
    std::set<int> moving;
    for (const Table::Move &m : t.moves)
        if (at.count(m.from) && at.count(m.to)) {
            g.join(at[m.from], at[m.to]);
            moving.insert(at[m.from]);
        }
    std::map<std::tuple<qint64, quint32, quint32>, int> rowAt;
    for (const auto &n : t.nodes)
        for (const RoutedKey &r : n.second.routed) {
            if (r.rowNo == 0) continue;
            moving.insert(at[n.first]);
            const auto key = std::make_tuple(r.job, r.rowNo, r.receiver);
            const auto seen = rowAt.find(key);
            if (seen == rowAt.end()) rowAt[key] = at[n.first];
            else g.join(seen->second, at[n.first]);
        }
    std::map<int, int> componentOfTop;
    for (int i = 0; i < int(order.size()); ++i) {
        const int top = g.top(i);
        auto it = componentOfTop.find(top);
        if (it == componentOfTop.end()) {
            it = componentOfTop.emplace(top, int(t.components.size())).first;
            t.components.emplace_back();
        }
        Component &c = t.components[size_t(it->second)];
        c.hashes.push_back(order[size_t(i)]);
        if (moving.count(i)) c.moves = true;
        t.nodes[order[size_t(i)]].component = it->second;
    }
    for (Component &c : t.components) {
        bool waiting = false;
        for (const QByteArray &h : c.hashes) {
            Node &n = t.nodes[h];
            n.pre = centralRow(t, n.key);
            for (const RoutedKey &r : n.routed) waiting = waiting || r.waiting;
        }
        // The stricter rules act where the hub knows the origin had not applied the
        // other change yet. A change it fetched lately it may have applied before or
        // after its own; taken as applied before (an exchange lasts seconds, a cycle
        // much longer), so the last applied wins there.
        if (!waiting) continue;
        if (t.rule.kind == TableRule::CentralWins) c.way = Component::KeepCentral;
        else if (t.rule.kind == TableRule::Counter && !c.moves && c.hashes.size() == 1) c.way = Component::Counter;
    }
}

std::optional<ChangeRow> Convergence::centralRow(Table &t, const ChangeRow &key) {
    if (t.selectList.isEmpty()) {
        const DbResult r = db_.query(QStringLiteral("SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS"
                                                    " WHERE TABLE_SCHEMA=DATABASE() AND BINARY TABLE_NAME=?"
                                                    " ORDER BY ORDINAL_POSITION"),
                                     {t.name});
        QStringList exprs;
        for (int i = 0; i < r.rowCount(); ++i) {
            const QString c = r.text(i, 0), type = r.text(i, 1);
            t.centralColumns << c;
            t.centralTypes << type;
            // Values as a change file writes them: text as utf8, bytes as they are,
            // numbers and dates in the server's own text.
            exprs << (isBinaryType(type) || isTextType(type) ? quoteName(c)
                                                              : QStringLiteral("CAST(%1 AS CHAR)").arg(quoteName(c)));
        }
        t.selectList = exprs.join(QLatin1Char(','));
        if (t.selectList.isEmpty()) return std::nullopt;
    }
    QStringList where;
    QVariantList p;
    for (int i = 0; i < t.layout.primaryKey.size() && i < key.size(); ++i) {
        where << quoteName(t.layout.primaryKey[i]) + QStringLiteral("=?");
        p << (key[i] ? QVariant::fromValue(ConnectionText{*key[i]}) : QVariant());
    }
    const DbResult r = db_.query(QStringLiteral("SELECT %1 FROM %2 WHERE %3 LIMIT 1")
                                     .arg(t.selectList, quoteName(t.name), where.join(QStringLiteral(" AND "))),
                                 p);
    if (r.empty()) return std::nullopt;
    ChangeRow row;
    for (int j = 0; j < r.columnCount(); ++j) row << (r.isNull(0, j) ? ChangeField() : ChangeField(r.bytes(0, j)));
    return row;
}

bool Convergence::beforeRow(const QString &name, const ChangeRow &row) {
    const auto it = tables_.find(name);
    if (it == tables_.end() || it->second->nodes.empty()) return true;
    Table &t = *it->second;
    const QByteArray action = t.shape.action(row);
    const QByteArray to = keyHash(name, t.shape.newKey(row));
    const QByteArray from = action == "I" ? to : keyHash(name, t.shape.oldKey(row));
    Node *oldNode = t.nodes.count(from) ? &t.nodes[from] : nullptr;
    Node *newNode = t.nodes.count(to) ? &t.nodes[to] : nullptr;
    if (!oldNode && !newNode) return true;
    bool apply = true;
    for (Node *n : {oldNode, newNode}) {
        if (!n) continue;
        Component &c = t.components[size_t(n->component)];
        if (action != "U") c.counterBroken = true;
        if (c.way == Component::KeepCentral) apply = false;
        n->touched = true;
        n->lastAction = action;
        if (action == "I" || action == "D") n->insertOrDelete = true;
        // The row stays at this key after an insert or an update to it; a delete or an
        // update that moved the key elsewhere leaves no row here.
        n->present = action != "D" && n == newNode;
        if (n->present) n->image = row;
    }
    return apply;
}

std::optional<QByteArray> Convergence::counterBefore(const QString &name, const TableLayout &layout,
                                                     const ChangeRow &row) {
    const TableRule rule = config_.rule(name);
    if (rule.kind != TableRule::Counter) return std::nullopt;
    auto &slot = tables_[name];
    if (!slot) slot = std::make_unique<Table>(name, layout, rule);
    Table &t = *slot;
    if (!t.shape.ok() || t.shape.action(row) == "I") return std::nullopt;
    const std::optional<ChangeRow> now = centralRow(t, t.shape.oldKey(row));
    const int at = indexOf(t.centralColumns, rule.column);
    if (!now || at < 0 || at >= now->size()) return std::nullopt;
    return (*now)[at];
}

// The column's increments of both sides added up: the central value before the
// upload, plus what the origin added to the value it started from.
void Convergence::mergeCounter(Table &t, Component &c) {
    Node &n = t.nodes[c.hashes.front()];
    if (c.counterBroken || !n.touched || !n.present || !n.pre) return;
    // Where the origin started: the value it held when the hub's latest fix-up for it
    // was made, else the value before the first change still waiting for it.
    std::optional<QByteArray> base;
    for (auto it = n.routed.rbegin(); it != n.routed.rend() && !base; ++it)
        if (it->waiting && it->made && it->base) base = it->base;
    for (auto it = n.routed.begin(); it != n.routed.end() && !base; ++it)
        if (it->waiting && !it->made && it->base) base = it->base;
    const int centralAt = indexOf(t.centralColumns, t.rule.column), siteAt = indexOf(t.layout.columns, t.rule.column);
    if (!base || centralAt < 0 || siteAt < 0 || siteAt >= n.image.size() || centralAt >= n.pre->size()) return;
    const ChangeField &before = (*n.pre)[centralAt];
    const ChangeField &mine = n.image[siteAt];
    if (!before || !mine) return;
    QStringList where;
    QVariantList p{QVariant::fromValue(ConnectionText{*before}), QVariant::fromValue(ConnectionText{*mine}),
                   QVariant::fromValue(ConnectionText{*base})};
    for (int i = 0; i < t.layout.primaryKey.size() && i < n.key.size(); ++i) {
        where << quoteName(t.layout.primaryKey[i]) + QStringLiteral("=?");
        p << (n.key[i] ? QVariant::fromValue(ConnectionText{*n.key[i]}) : QVariant());
    }
    db_.exec(QStringLiteral("UPDATE %1 SET %2=CAST(? AS DECIMAL(65,30))+CAST(? AS DECIMAL(65,30))"
                            "-CAST(? AS DECIMAL(65,30)) WHERE %3")
                 .arg(quoteName(t.name), quoteName(t.rule.column), where.join(QStringLiteral(" AND "))),
             p);
    c.merged = true;
}

ChangeRow Convergence::siteRow(const Table &t, const ChangeRow &central, const ChangeRow &key,
                               const char *action) const {
    ChangeRow row;
    for (const QString &c : t.layout.columns) {
        const int at = indexOf(t.centralColumns, c);
        row << (at >= 0 && at < central.size() ? central[at] : ChangeField());
    }
    for (const ChangeField &k : key) row << k;
    row << ChangeField() << ChangeField(QByteArray(action)) << ChangeField(QByteArray("0"));
    return row;
}

QVector<ChangeRow> Convergence::fixups(Table &t, const Node &n, bool known) const {
    if (n.post) {
        ChangeRow key;
        for (const QString &k : t.layout.primaryKey) {
            const int at = indexOf(t.centralColumns, k);
            key << (at >= 0 && at < n.post->size() ? (*n.post)[at] : ChangeField());
        }
        // Inserted when the site lacks it, then every column set.
        return {siteRow(t, *n.post, key, "I"), siteRow(t, *n.post, key, "U")};
    }
    // Absent at the hub: deleted there too, unless the hub never held this row at all
    // (rows of a site from before it replicated): deleting the site's copy would lose it.
    if (!known) return {};
    ChangeRow values(t.centralColumns.size());
    for (int i = 0; i < t.layout.primaryKey.size() && i < n.key.size(); ++i) {
        const int at = indexOf(t.centralColumns, t.layout.primaryKey[i]);
        if (at >= 0) values[at] = n.key[i];
    }
    return {siteRow(t, values, n.key, "D")};
}

void Convergence::settle(RouteStage &route, RoutedKeyWriter &keys) {
    for (auto &[name, tp] : tables_) {
        Table &t = *tp;
        if (t.nodes.empty()) continue;
        QVector<ChangeRow> rows;
        QVector<ChangeRow> merged;   // for the other receivers, after the upload's rows
        const int siteCounterAt = t.rule.kind == TableRule::Counter ? indexOf(t.layout.columns, t.rule.column) : -1;
        for (Component &c : t.components) {
            if (c.way == Component::Counter) mergeCounter(t, c);
            bool known = false;
            for (const QByteArray &h : c.hashes) {
                Node &n = t.nodes[h];
                n.post = centralRow(t, n.key);
                known = known || n.pre || n.post || n.insertOrDelete;
                for (const RoutedKey &r : n.routed) known = known || r.makesOrEnds;
            }
            for (const QByteArray &h : c.hashes) {
                Node &n = t.nodes[h];
                const QVector<ChangeRow> fix = fixups(t, n, known);
                if (!fix.isEmpty()) {
                    rows += fix;
                    RoutedKey k = routedKey(h, keyBytes(n.key), job_, 0, origin_.databaseid, origin_.databaseid, true, true);
                    // The origin holds its own value until it applies the fix-up.
                    if (siteCounterAt >= 0 && n.present && siteCounterAt < n.image.size()) k.base = n.image[siteCounterAt];
                    keys.add(k);
                }
                // The other receivers' key is the origin's row, with the value before it.
                if (c.merged && n.post) merged << fix.last();
                if (n.touched && std::any_of(n.routed.begin(), n.routed.end(), [](const RoutedKey &r) { return !r.made; }))
                    record(t, n, c, known);
            }
        }
        if (!merged.isEmpty()) {   // the other receivers got the origin's value: the sum follows it
            route.beginTable(name, t.layout);
            for (const ChangeRow &row : merged) route.addRow(row);
        }
        route.addSiteRows(origin_, name, rows);
        fixedRows_ += int(rows.size());
    }
}

void Convergence::record(Table &t, Node &n, const Component &c, bool known) {
    const RoutedKey *other = nullptr;
    bool waiting = false;
    for (const RoutedKey &r : n.routed)
        if (!r.made) {
            if (!other || r.job > other->job) other = &r;
            waiting = waiting || r.waiting;
        }
    ConflictEntry e;
    e.job = job_;
    e.table = t.name;
    e.keyColumns = t.layout.primaryKey;
    e.key = n.key;
    e.site = site_;
    if (n.present) {
        e.siteColumns = t.layout.columns;
        e.siteRow = n.image.mid(0, t.layout.columns.size());
    }
    const std::optional<SiteKey> otherSite = store_.jobSite(other->job);
    e.other = SiteRef{other->origin, otherSite ? otherSite->replicationid : QString()};
    e.otherJob = other->job;
    e.centralColumns = t.centralColumns;
    e.otherRow = n.pre;
    e.finalRow = n.post;
    e.kind = waiting ? ConflictEntry::Waiting : ConflictEntry::Received;
    // Which version the central copy holds now, and why.
    bool mineHeld = n.present == bool(n.post);
    if (mineHeld && n.present)
        for (int i = 0; i < t.layout.columns.size() && i < n.image.size(); ++i) {
            const int at = indexOf(t.centralColumns, t.layout.columns[i]);
            if (at >= 0 && at < n.post->size() && n.image[i] != (*n.post)[at]) mineHeld = false;
        }
    if (c.merged) {
        e.winner = ConflictEntry::Merged;
        e.reason = ConflictEntry::CounterAdded;
    } else if (c.way == Component::KeepCentral) {
        e.winner = ConflictEntry::Other;
        e.reason = ConflictEntry::CentralKept;
    } else if (!known) {
        e.winner = ConflictEntry::Nobody;
        e.reason = ConflictEntry::NotAtHub;
    } else if (mineHeld) {
        e.winner = ConflictEntry::Site;
        e.reason = ConflictEntry::AppliedLater;
    } else {
        e.winner = ConflictEntry::Other;
        e.reason = n.present && n.lastAction == "I" && n.pre ? ConflictEntry::KeyExisted : ConflictEntry::RowGone;
    }
    recordConflict(db_, e);
    ++conflicts_;
}

void recordRoutedRow(RoutedKeyWriter &keys, const QString &table, const KeyShape &shape, const ChangeRow &row,
                     const SiteKey &origin, qint64 job, quint32 &rowNo, const std::optional<QByteArray> &base) {
    const QByteArray action = shape.action(row);
    const ChangeRow to = shape.newKey(row);
    const QByteArray toHash = keyHash(table, to);
    // A key with nothing but its hash goes into the packed sets, which keep no key
    // fields: those are written out only for a key that is stored one by one.
    RoutedKey k = routedKey(toHash, QByteArray(), job, 0, 0, origin.databaseid, false, action != "U");
    k.base = base;
    ChangeRow keyOf = to;
    if (action != "I") {
        const ChangeRow from = shape.oldKey(row);
        const QByteArray fromHash = keyHash(table, from);
        if (fromHash != toHash && action == "U") {   // both ends of a key change, linked by the row's number
            k.rowNo = ++rowNo;
            RoutedKey old = k;
            old.hash = fromHash;
            old.key = keyBytes(from);
            keys.add(old);
        } else {
            k.hash = fromHash;
            keyOf = from;
        }
    }
    if (!RoutedKeyWriter::packs(k)) k.key = keyBytes(keyOf);
    keys.add(k);
}

}  // namespace zt::hub
