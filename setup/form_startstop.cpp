// Start, Stop and the rules action: the window's adapters (the work is in
// setup/rulesaction.h and setup/startstop.h).
#include "core/actionguard.h"
#include "core/guard.h"
#include "app/mainunit.h"
#include "core/prompt.h"
#include "link/requests.h"
#include "setup/dataset.h"
#include "setup/registration.h"
#include "setup/rulesaction.h"
#include "setup/startstop.h"

#include <QApplication>
#include <optional>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QScopeGuard>
#include <QTimer>
#include <QToolButton>

void TZTReplicationForm::wireStartStop() {
    // A null sender, as used by repeatStop and repeatRules, skips Stop's question and makes the
    // rules action open its own action scope.
    connect(button1, &QToolButton::clicked, this, [this] { zt::guarded([this] { button1Click(button1); }); });
    connect(button2, &QToolButton::clicked, this, [this] { zt::guarded([this] { button2Click(button2); }); });
    connect(Button7, &QPushButton::clicked, this, [this] { zt::guarded([this] { Button7Click(Button7); }); });
    repeatStop = [this] { zt::guarded([this] { button2Click(nullptr); }); };
    repeatRules = [this] { zt::guarded([this] { Button7Click(nullptr); }); };
}

// A rule row still in Edit state in either grid is posted, so the change is stored before an
// action reads the rules.
void TZTReplicationForm::mystoreruleedits() {
    for (ZtDataSet *ds : {MyTblSalji, MyTblPrimi})
        if (ds->state() == ZtDataSet::State::Edit) ds->post();
}

zt::ActionResult TZTReplicationForm::Button7Click(QObject *sender) {
    // run by Start, the rules action is part of Start's turn
    std::optional<zt::ActionScope> scope;
    // With sender button1 the action runs inside Start's already open scope. Any other sender,
    // null included, opens its own scope, and a refused scope returns failed with the last log
    // line.
    if (sender != button1) {
        scope.emplace(actionMark, QStringLiteral("upis pravila"), [this](const QString &l) { mylog(l); });
        if (!*scope) return zt::ActionResult::failed(mylastlogline);
    }
    Timer2->stop();
    // The timer is stopped while the action runs. On every return it restarts, unless iserror is
    // set at that moment; then the failure line is logged and the timer stays stopped.
    const auto finish = qScopeGuard([this] {
        if (iserror)
            mylog(zt::setup::kRulesFailedLine);
        else
            Timer2->start();
    });
    if (const QString problem = mydatabasechoiceproblem(); !problem.isEmpty()) {
        mylog(problem);
        return zt::ActionResult::failed(problem);
    }
    mystoreruleedits();
    PageControl1->setCurrentWidget(TabSheet1);
    mysavesettings();
    pokusanaakcija = 3;

    const zt::ActionContext ctx = myaction();
    zt::setup::RulesActionRun run;
    run.byStart = sender == button1;
    run.listed = !ListBox1->findItems(ctx.values.database, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty();
    run.processEvents = [] { QApplication::processEvents(); };
    zt::setup::RulesActionState state{iserror};
    serverzauzet = false;
    // Declared after state, so it is destroyed first and records the account check's outcome while
    // state still exists, on a throw as well as on a return.
    const auto noteAccount = qScopeGuard([&] { noteaccountcheck(state.accountCheck); });
    return zt::setup::runRulesAction(ctx, run, state);
}

void TZTReplicationForm::noteaccountcheck(zt::link::RequestOutcome outcome) {
    // Ok resets pokusaja, Busy sets serverzauzet and adds one attempt, and any other outcome
    // changes neither; for example, Busy, Busy, Ok leaves pokusaja at 1, 2 and then 0.
    if (outcome == zt::link::RequestOutcome::Ok) pokusaja = 0;
    if (outcome == zt::link::RequestOutcome::Busy) {
        serverzauzet = true;
        ++pokusaja;
    }
}

namespace {
const QString kNotConfirmed = QStringLiteral("Akcija nije potvrđena.");
}

zt::ActionResult TZTReplicationForm::button1Click(QObject *) {
    zt::ActionScope scope(actionMark, QStringLiteral("Start"), [this](const QString &l) { mylog(l); });
    if (!scope) return zt::ActionResult::failed(mylastlogline);
    Timer2->stop();
    const auto finish = qScopeGuard([this] { Timer2->start(); });
    QString problem = mydatabasechoiceproblem();
    if (problem.isEmpty()) problem = zt::setup::dovozoNameProblem(Edit6->text());
    if (!problem.isEmpty()) {
        mylog(problem);
        return zt::ActionResult::failed(problem);
    }
    Memo1->clear();
    if (!zt::prompter().askYesNo(windowTitle(), QStringLiteral("Pažnja: Proverite pravila/tabele za izabranu bazu ! "
                                                               "Potvrdite startovanje sinhronizacije. Da li ste sigurni ?")))
        return zt::ActionResult::failed(kNotConfirmed);
    if (const zt::ActionResult checked = zt::setup::checkAndRegisterForStart(myaction()); !checked) return checked;
    // Raised before the reload, the shadow database and the rules steps; the check below reads
    // whatever those steps leave in it.
    iserror = true;
    ComboBox1Change(ComboBox1);
    zt::setup::createShadowDatabase(myaction());
    // Passing button1 keeps Button7Click inside Start's scope instead of opening a second one.
    const zt::ActionResult rules = Button7Click(button1);
    if (iserror) {
        zt::prompter().inform(QStringLiteral("Greška prilikom startovanja replikacije 2. Pokušajte ponovo !"));
        // the rules action's reason; a flag set without one ends on its final line
        return rules ? zt::ActionResult::failed(zt::setup::kRulesFailedLine) : rules;
    }
    mylog(QStringLiteral("Promena statusa replikacije ..."));
    zt::setup::markRunning(myaction(), true);
    myrefreshlist();
    mylog(QStringLiteral("Replikacija radi ..."));
    button2->setEnabled(true);
    button1->setEnabled(false);
    return zt::ActionResult::done();
}

zt::ActionResult TZTReplicationForm::button2Click(QObject *sender) {
    zt::ActionScope scope(actionMark, QStringLiteral("Stop"), [this](const QString &l) { mylog(l); });
    if (!scope) return zt::ActionResult::failed(mylastlogline);
    Timer2->stop();
    const auto finish = qScopeGuard([this] { Timer2->start(); });
    Memo1->clear();
    if (const QString problem = mydatabasechoiceproblem(); !problem.isEmpty()) {
        mylog(problem);
        return zt::ActionResult::failed(problem);
    }
    if (sender) {
        const QString d = mychosendatabase();
        if (!zt::prompter().askYesNo(windowTitle(), QStringLiteral("Pažnja: Sve pomoćne tabele za bazu ") + d +
                                                        QStringLiteral(" biće obrisane. Da li ste sigurni ?")))
            return zt::ActionResult::failed(kNotConfirmed);
    }
    mystoreruleedits();
    mylog(QStringLiteral("Upis pravila sinhronizacje na DOVozo server ..."));
    mylog(QStringLiteral("Povezivanje na DOVozo server ..."));
    pokusanaakcija = 2;
    serverzauzet = false;
    zt::link::RequestOutcome account = zt::link::RequestOutcome::Ok;
    zt::ActionResult stopped;
    {
        // Kept in its own block, so noteaccountcheck has run and serverzauzet is current before
        // the check below.
        const auto noteAccount = qScopeGuard([&] { noteaccountcheck(account); });
        stopped = zt::setup::stopReplication(myaction(), account);
    }
    if (!stopped) {
        // Only a busy server starts timerponovo; any other failure returns without a retry being
        // scheduled.
        if (serverzauzet) timerponovo->start();
        return stopped;
    }
    mylog(QStringLiteral("Replikacija je zaustavljena."));
    button2->setEnabled(false);
    button1->setEnabled(true);
    myrefreshlist();
    return zt::ActionResult::done();
}
