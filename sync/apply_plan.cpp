#include "sync/apply_plan.h"

#include <QHash>
#include <QSet>

namespace zt::apply {

namespace {

bool isStatementAction(const QString &a) {
    return a == QLatin1String("I") || a == QLatin1String("D") || a == QLatin1String("U");
}

bool setAllowed(const QString &a, const PlanRules &r) {
    return a == QLatin1String("I") ? r.setInsert : a == QLatin1String("D") ? r.setDelete : r.setUpdate;
}

void addStep(std::vector<PlanStep> &out, const QString &action, std::vector<int> rows, bool check) {
    if (rows.empty()) return;
    PlanStep s;
    s.set = rows.size() > 1;
    s.checkOnServer = s.set && check;
    s.action = action;
    s.rows = std::move(rows);
    out.push_back(std::move(s));
}

// Consecutive rows of one action. An update run ends before a row whose old key
// another row of the run has used (old or new): replayed one by one, that row
// would see the earlier row's result, set-based it would not.
struct OrderedRuns {
    const std::vector<PlanRow> &rows;
    const PlanRules &rules;
    std::vector<PlanStep> &out;
    QString action;
    std::vector<int> run;
    QSet<QString> used;  // old and changed new keys of the update run

    void flush() {
        addStep(out, action, std::move(run), action == QLatin1String("U") && !rules.clientKeys);
        run.clear();
        used.clear();
    }
    bool conflicts(const PlanRow &r) const {
        if (!rules.clientKeys || r.action != QLatin1String("U")) return false;
        return used.contains(r.oldKey) || (r.newKey != r.oldKey && used.contains(r.newKey));
    }
    void add(int i) {
        const PlanRow &r = rows[size_t(i)];
        if (!run.empty() && (r.action != action || conflicts(r) || int(run.size()) >= rules.maxRun)) flush();
        action = r.action;
        run.push_back(i);
        if (rules.clientKeys && r.action == QLatin1String("U")) used << r.oldKey << r.newKey;
    }
};

// Waves: a row goes into the wave after the last one that touched any of its
// keys, so rows that share a key keep their order and rows of one wave touch
// pairwise distinct keys. Rows on distinct keys commute when the key is the
// only unique index, so a wave runs as one statement per action (two for
// updates: those that keep their key apart from those that change it).
struct Waves {
    const std::vector<PlanRow> &rows;
    const PlanRules &rules;
    std::vector<PlanStep> &out;
    QHash<QString, int> lastWave;
    std::vector<std::vector<int>> waves;  // rows of each wave, in capture order

    void flush() {
        for (const auto &w : waves)
            for (const char *a : {"I", "D", "U", "K"}) {
                // "U": updates that keep their key (they may set the other columns
                // only); "K": updates that change it
                const bool update = *a == 'U' || *a == 'K';
                std::vector<int> group;
                for (int i : w) {
                    const PlanRow &r = rows[size_t(i)];
                    if (r.action == QLatin1String(update ? "U" : a) && (!update || (r.newKey == r.oldKey) == (*a == 'U')))
                        group.push_back(i);
                }
                for (size_t at = 0; at < group.size(); at += size_t(rules.maxRun))
                    addStep(out, QLatin1String(update ? "U" : a),
                            std::vector<int>(group.begin() + long(at),
                                             group.begin() + long(std::min(group.size(), at + size_t(rules.maxRun)))),
                            false);
            }
        waves.clear();
        lastWave.clear();
    }
    void add(int i) {
        const PlanRow &r = rows[size_t(i)];
        QStringList keys;
        if (r.action != QLatin1String("I")) keys << r.oldKey;
        if (r.action != QLatin1String("D")) keys << r.newKey;
        int wave = 0;
        for (const QString &k : keys) wave = std::max(wave, lastWave.value(k, -1) + 1);
        for (const QString &k : keys) lastWave[k] = wave;
        if (size_t(wave) >= waves.size()) waves.resize(size_t(wave) + 1);
        waves[size_t(wave)].push_back(i);
    }
};

}  // namespace

std::vector<PlanStep> planWindow(const std::vector<PlanRow> &rows, const PlanRules &rules) {
    std::vector<PlanStep> out;
    OrderedRuns runs{rows, rules, out, QString(), {}, {}};
    Waves waves{rows, rules, out, {}, {}};
    for (int i = 0; i < int(rows.size()); ++i) {
        const PlanRow &r = rows[size_t(i)];
        if (!isStatementAction(r.action)) continue;
        if (r.alone || !setAllowed(r.action, rules)) {
            runs.flush();
            waves.flush();
            addStep(out, r.action, {i}, false);
        } else if (rules.reorder) {
            waves.add(i);
        } else {
            runs.add(i);
        }
    }
    runs.flush();
    waves.flush();
    return out;
}

}  // namespace zt::apply
