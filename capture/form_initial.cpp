// The initial send, the single-table send and the initial receive: the window's
// adapters (the work is in capture/initial.h).
#include "core/actionguard.h"
#include "core/buildconfig.h"
#include "core/guard.h"
#include "app/mainunit.h"
#include "core/prompt.h"
#include "capture/initial.h"
#include "setup/dataset.h"

#include <QApplication>
#include <QDate>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QScopeGuard>
#include <QTimer>

// Each of the three buttons runs its click handler through zt::guarded; the ActionResult the
// handler returns is not used here.
void TZTReplicationForm::wireCapture() {
    connect(Button9, &QPushButton::clicked, this, [this] { zt::guarded([this] { Button9Click(Button9); }); });
    connect(Button11, &QPushButton::clicked, this, [this] { zt::guarded([this] { Button11Click(Button11); }); });
    connect(Button10, &QPushButton::clicked, this, [this] { zt::guarded([this] { Button10Click(Button10); }); });
}

// The callback pumps the Qt event loop after each table's log line, so the window keeps repainting
// during a long copy.
zt::ActionResult TZTReplicationForm::myinitialsend(const QString &table) {
    return zt::capture::initialSend(myaction(), table, [] { QApplication::processEvents(); });
}

// Both sends: the access code, the pause, the question, the copy and a cycle.
zt::ActionResult TZTReplicationForm::mysendtables(const QString &table, const QString &question) {
    // The code changes with the date, so yesterday's code is refused; a blank configured word
    // refuses every code.
    if (!zt::capture::adminAccessGranted(Edit9->text(), zt::buildConfig().adminWord, QDate::currentDate())) {
        const QString line = QStringLiteral("Nemate ovlašćenja!");
        zt::prompter().inform(line);
        return zt::ActionResult::failed(line);
    }
    if (const QString problem = mydatabasechoiceproblem(); !problem.isEmpty()) {
        mylog(problem);
        return zt::ActionResult::failed(problem);
    }
    zt::ActionResult sent;
    {
        // A scope that does not hold returns at once, with the last logged line as the reason.
        zt::ActionScope scope(actionMark, QStringLiteral("inicijalno slanje"), [this](const QString &l) { mylog(l); });
        if (!scope) return zt::ActionResult::failed(mylastlogline);
        // The periodic timer and the list stay off for the whole send; the scope guard turns them
        // back on at every exit, including a refused question or an exception, and starts the
        // timer only if it is not already running.
        Timer2->stop();
        ListBox1->setEnabled(false);
        const auto resume = qScopeGuard([this] {
            if (!Timer2->isActive()) Timer2->start();
            ListBox1->setEnabled(true);
        });
        // The question is asked only after the timer has stopped, so no periodic cycle runs while
        // the operator decides.
        if (!zt::prompter().askYesNo(windowTitle(), question))
            return zt::ActionResult::failed(QStringLiteral("Akcija nije potvrđena."));
        PageControl1->setCurrentWidget(TabSheet1);
        // initialSend takes the connection's current database as the business database, so it is
        // selected first, and the session statements are run on it.
        MyConnection1.selectDatabase(mychosendatabase());
        runSessionStatements();
        sent = myinitialsend(table);
    }
    // A cycle clears the log, and with it the line that names the table left out:
    // the rows copied wait for the next periodic cycle.
    if (!sent) return sent;
    // the cycle holds the mark itself
    mytransfercycle();
    return sent;
}

// An empty table name sends every ticked send table of the chosen database.
zt::ActionResult TZTReplicationForm::Button9Click(QObject *) {
    return mysendtables(QString(), QStringLiteral("Pažnja: Ova funkcija šalje sve podatke za izabranu bazu i "
                                                  "selektovane tabele na DOVOZO server. Da li ste sigurni ?"));
}

zt::ActionResult TZTReplicationForm::Button11Click(QObject *) {
    // The table is taken from the current row of MyTblSalji; when that dataset is not active the
    // name is empty, and mysendtables then sends all ticked tables.
    const QString table = MyTblSalji->active() ? MyTblSalji->fieldText(QStringLiteral("mytable")) : QString();
    return mysendtables(table, QStringLiteral("Pažnja: Ova funkcija šalje sve podatke za izabranu bazu i TABELU ") +
                                   table + QStringLiteral(" na DOVOZO server. Da li ste sigurni ?"));
}

// Unlike the sends, the receive asks for no access code, asks its question before it takes the
// action mark, and leaves the timer running.
zt::ActionResult TZTReplicationForm::Button10Click(QObject *) {
    if (const QString problem = mydatabasechoiceproblem(); !problem.isEmpty()) {
        mylog(problem);
        return zt::ActionResult::failed(problem);
    }
    if (!zt::prompter().askYesNo(windowTitle(), QStringLiteral("Pažnja: Ova funkcija prima sve podatke za izabranu "
                                                               "bazu i selektovane tabele sa DOVOZO servera. Da li ste "
                                                               "sigurni ?")))
        return zt::ActionResult::failed(QStringLiteral("Akcija nije potvrđena."));
    zt::ActionResult accepted;
    {
        zt::ActionScope scope(actionMark, QStringLiteral("inicijalni prijem"), [this](const QString &l) { mylog(l); });
        if (!scope) return zt::ActionResult::failed(mylastlogline);
        PageControl1->setCurrentWidget(TabSheet1);
        accepted = zt::capture::requestInitialReceive(myaction());
    }
    // The cycle runs only after the scope block has ended, and only when the server accepted the
    // request.
    if (accepted) mytransfercycle();
    return accepted;
}

// The counter goes up before the timer handler is called directly, with no sender.
void TZTReplicationForm::mytransfercycle() {
    ++transferCycles;
    mytimer1timer(nullptr);
}
