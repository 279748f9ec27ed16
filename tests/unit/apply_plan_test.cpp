// Which received rows the replay groups into one statement, and in which order.
#include "sync/apply_plan.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace zt::apply;

namespace {

// "I5" insert of key 5, "U5>6" update of key 5 to 6, "D5" delete, "Q" another
// action, "!" after a row: it must run alone.
std::vector<PlanRow> rowsOf(const QString &text) {
    std::vector<PlanRow> out;
    for (QString item : text.split(' ', Qt::SkipEmptyParts)) {
        PlanRow r;
        r.syncId = qlonglong(out.size()) + 1;
        r.alone = item.endsWith('!');
        if (r.alone) item.chop(1);
        r.action = item.left(1);
        const QStringList keys = item.mid(1).split('>');
        r.oldKey = keys.value(0);
        r.newKey = keys.value(keys.size() - 1);
        out.push_back(r);
    }
    return out;
}

// Steps as text: a set-based step lists its rows in brackets ("?" when the
// server checks it), a row alone is its action and index.
QString stepsOf(const std::vector<PlanStep> &steps) {
    QStringList out;
    for (const PlanStep &s : steps) {
        QStringList idx;
        for (int i : s.rows) idx << QString::number(i);
        out << (s.set ? s.action + "[" + idx.join(',') + "]" + (s.checkOnServer ? "?" : "") : s.action + idx[0]);
    }
    return out.join(' ');
}

}  // namespace

TEST(ApplyPlan, RunsAndWaves) {
    PlanRules all{true, true, true, true, true, 5000};
    PlanRules ordered = all;
    ordered.reorder = false;
    PlanRules textKeys = ordered;
    textKeys.clientKeys = false;
    PlanRules insertsOnly{true, false, false, false, false, 5000};
    PlanRules small = ordered;
    small.maxRun = 2;
    const struct {
        const char *name;
        PlanRules rules;
        QString rows, steps;
    } cases[] = {
        {"runs of one action, in capture order", ordered, "I1 I2 D3 D4 U5 I6", "I[0,1] D[2,3] U4 I5"},
        {"an update run ends before a key used in it", ordered, "U1>2 U3 U2>4 U5>1 U6 U7>6",
         "U[0,1] U[2,3,4] U5"},
        {"the same old key twice ends the run", ordered, "U1 U1", "U0 U1"},
        {"text keys: the server checks update runs", textKeys, "U1 U2 I3 I4", "U[0,1]? I[2,3]"},
        {"runs end at the largest size", small, "I1 I2 I3", "I[0,1] I2"},
        {"another action runs nothing and does not end a run", ordered, "I1 Q I2", "I[0,2]"},
        {"a row alone ends the run before it", ordered, "I1 I2 I0! I3 I4", "I[0,1] I2 I[3,4]"},
        {"without set-based updates each update runs alone", insertsOnly, "I1 I2 U3 U4 D5 D6",
         "I[0,1] U2 U3 D4 D5"},
        {"waves: rows on one key keep their order", all, "I5 U5>6 I7 D6 D8 I5",
         "I[0,2] D4 U1 I5 D3"},
        {"waves: a key change touches both keys", all, "U1>2 I2 D1 U3", "U3 U0 I1 D2"},
        {"waves: updates that keep their key apart from those that change it", all, "U1 U2>5 U3 U4>6",
         "U[0,2] U[1,3]"},
        {"waves end at a row alone", all, "I1 D2 I3! U1 D2", "I0 D1 I2 D4 U3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stepsOf(planWindow(rowsOf(c.rows), c.rules)).toStdString(), c.steps.toStdString());
    }
}
