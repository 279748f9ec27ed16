// The synchronisation cycle, its starts and the wake-up listener: the window's side.
#include "app/mainunit.h"

#include "core/guard.h"
#include "sync/cycle.h"
#include "sync/exchange.h"
#include "sync/folders.h"
#include "sync/sitestatus.h"

#include <QDateTime>
#include <optional>

#include <QGuiApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

namespace {

const QString kCycleAction = QStringLiteral("sinhronizacija");

class FormCycle : public zt::CycleHost {
public:
    explicit FormCycle(TZTReplicationForm &f) : f_(f) {}
    zt::ActionResult checkFolders() override {
        QString last;
        if (zt::checkFolders([&](const QString &line) {
                last = line;
                f_.mylog(line);
            }))
            return zt::ActionResult::done();
        return zt::ActionResult::failed(last);
    }
    void begin() override {
        f_.Timer2->stop();
        f_.ListBox1->setEnabled(false);
    }
    void clearLog() override { f_.Memo1->clear(); }
    void log(const QString &line) override { f_.mylog(line); }
    int count() override { return f_.ListBox1->count(); }
    int selected() override { return f_.ListBox1->currentRow(); }
    void select(int index) override { f_.ListBox1->setCurrentRow(index); }
    zt::ActionResult exportDatabase(int index) override {
        if (QListWidgetItem *item = f_.ListBox1->item(index))
            if (!walked.contains(item->text())) walked << item->text();
        return f_.myexportchanges(index);
    }
    void served(int index, const zt::ActionResult &result) override {
        if (QListWidgetItem *item = f_.ListBox1->item(index)) outcomes.append({item->text(), result});
    }
    zt::ActionResult exchange() override {
        if (!f_.cycleExchange) return f_.mysyncexchange();
        f_.cycleExchange();
        return zt::ActionResult::done();
    }
    bool serverBusy() override { return f_.serverzauzet; }
    void finish() override {
        f_.MyConnection1.tryExec(QStringLiteral("update ztreplication.indsync set indikator=0"));
        f_.Timer2->start();
        f_.ListBox1->setEnabled(true);
    }

    QStringList walked;  // databases the cycle came to
    QList<QPair<QString, zt::ActionResult>> outcomes;  // databases served, with their last attempt

private:
    TZTReplicationForm &f_;
};

}  // namespace

void TZTReplicationForm::wireSync() {
    ftpSettings = zt::buildFtpSettings();
    // The retry timer repeats the exchange outside a cycle: as an action of its own.
    repeatExchange = [this] {
        zt::ActionScope scope(actionMark, kCycleAction, [this](const QString &line) { mylog(line); });
        if (scope) mysyncexchange();
    };
    connect(Button12, &QPushButton::clicked, this, [this] { zt::guarded([this] { Button12Click(); }); });
    connect(Timer2, &QTimer::timeout, this, [this] { zt::guarded([this] { Timer1timer(Timer2); }); });
    connect(but4, &QToolButton::clicked, this, [this] { zt::guarded([this] { but4Click(); }); });
    connect(dxBarLargeButton2, &QToolButton::clicked, this,
            [this] { zt::guarded([this] { dxBarLargeButton2Click(); }); });
}

zt::ActionResult TZTReplicationForm::Timer1timer(QObject *sender) {
    // Timer2 may have been switched on again by a handler run inside the cycle.
    if (mycyclerunning) return zt::ActionResult::failed(QStringLiteral("Sinhronizacija je već u toku."));
    zt::ActionScope scope(actionMark, kCycleAction, [this](const QString &line) { mylog(line); });
    if (!scope) return zt::ActionResult::failed(mylastlogline);
    mycyclerunning = true;
    struct Done {
        bool &running;
        ~Done() { running = false; }
    } done{mycyclerunning};
    FormCycle host(*this);
    myrefreshglance();  // working
    std::optional<zt::ActionResult> result;
    // Each database's outcome lasts (lastcycle.ini), also when the cycle ends early.
    struct Record {
        TZTReplicationForm &f;
        FormCycle &host;
        std::optional<zt::ActionResult> &result;
        ~Record() {
            QList<QPair<QString, zt::ActionResult>> outcomes = host.outcomes;
            auto servedAlready = [&](const QString &d) {
                for (const auto &o : outcomes)
                    if (o.first == d) return true;
                return false;
            };
            // An error that escaped the walk: the databases it came to failed with it.
            const zt::ActionResult broken = zt::ActionResult::failed(QStringLiteral("Greška: ciklus je prekinut."));
            for (const QString &d : host.walked)
                if (!servedAlready(d)) outcomes.append({d, result ? *result : broken});
            // A folder check that failed stops every database's cycle.
            if (result && !*result && host.walked.isEmpty())
                for (int i = 0; i < f.ListBox1->count(); ++i) outcomes.append({f.ListBox1->item(i)->text(), *result});
            // Still marked running: the notices log, and a start from the events that
            // logging lets through must not nest a cycle here.
            try {
                f.myrecordcycle(outcomes);
            } catch (...) {
                // the record is kept next time; nothing may leave a destructor
            }
            f.mycyclerunning = false;
            try {
                f.myrefreshglance();
            } catch (...) {
            }
        }
    } record{*this, host, result};
    result = zt::runCycle(host, sender != nullptr && sender == dxBarLargeButton2);
    return *result;
}

QString TZTReplicationForm::mylastcyclefile() const {
    return zt::appEnv().siteDir() + QStringLiteral("/lastcycle.ini");
}

void TZTReplicationForm::mytimer1timer(QObject *sender) {
    if (!Timer2->isActive() || mycyclerunning) return;
    Timer1timer(sender);
}

void TZTReplicationForm::but4Click() { mytimer1timer(nullptr); }

void TZTReplicationForm::dxBarLargeButton2Click() { mytimer1timer(dxBarLargeButton2); }

void TZTReplicationForm::mystartsyncnow() { but4Click(); }

void TZTReplicationForm::IdTCPServer1Execute() { mytimer1timer(nullptr); }

void TZTReplicationForm::mystartlistener() {
    // Runs on a connection thread: only hands the request to the window's thread,
    // at most one waiting at a time (a flood of lines queues nothing more).
    auto pending = std::make_shared<std::atomic<bool>>(false);
    IdTCPServer1.onWake = [this, pending] {
        if (pending->exchange(true)) return;
        QMetaObject::invokeMethod(
            this,
            [this, pending] {
                pending->store(false);
                zt::guarded([this] { IdTCPServer1Execute(); });
            },
            Qt::QueuedConnection);
    };
    if (!IdTCPServer1.start())
        mylog(QStringLiteral("Port ") + QString::number(IdTCPServer1.port) +
              QStringLiteral(" za zahteve za sinhronizaciju nije dostupan (") + IdTCPServer1.errorText() +
              QStringLiteral("); program radi bez njega."));
}

zt::link::WaitHooks TZTReplicationForm::mywaithooks() {
    zt::link::WaitHooks h;
    h.pump = [] { QCoreApplication::processEvents(); };
    h.busy = [](bool waiting) {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return;
        if (waiting)
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QGuiApplication::restoreOverrideCursor();
    };
    return h;
}
