// Window creation, showing, the start-up timer, the log panel and closing.
#include "app/mainunit.h"
#include "core/session.h"

#include "core/appenv.h"
#include "core/buildconfig.h"
#include "core/formats.h"
#include "core/guard.h"
#include "app/logfile.h"
#include "core/prompt.h"
#include "core/secret.h"
#include "app/ui_widgets.h"

#include <QAbstractItemModel>
#include <QCloseEvent>
#include <QListWidget>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSessionManager>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <cstdio>

QIcon applicationIcon();

TZTReplicationForm::TZTReplicationForm(QWidget *parent) : QMainWindow(parent) {
    buildLayout();
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(20 * 60000);
    Timer14 = new QTimer(this);
    Timer14->setObjectName(QStringLiteral("Timer14"));
    Timer14->setInterval(1000);
    timerponovo = new QTimer(this);
    timerponovo->setObjectName(QStringLiteral("timerponovo"));
    timerponovo->setInterval(1000);
    serverPorts = {zt::buildConfig().serverPorts[0], zt::buildConfig().serverPorts[1],
                   zt::buildConfig().serverPorts[2]};
    wireShell();
    wireSettings();
    wireLink();
    wireSetup();
    wireCapture();
    wireSync();
    // The state in the title only where a person can see it (and no tray shows it).
    myglanceintitle = QGuiApplication::platformName() != QLatin1String("offscreen") && !zt::appEnv().headless;
    // The list of databases under replication changes: the glance follows, once.
    auto *glanceLater = new QTimer(this);
    glanceLater->setSingleShot(true);
    glanceLater->setInterval(0);
    connect(glanceLater, &QTimer::timeout, this, [this] { zt::guarded([this] { myrefreshglance(); }); });
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(ListBox1->model(), signal, glanceLater, qOverload<>(&QTimer::start));
    connect(ListBox1->model(), &QAbstractItemModel::modelReset, glanceLater, qOverload<>(&QTimer::start));
    zt::keepNaturalSizes(this);
    FormCreate();
    centreOnScreen();
    Timer2->start();
}

TZTReplicationForm::~TZTReplicationForm() {
    // FormDestroy: the tray icon goes with the window; the password leaves memory,
    // from the connection's copy as well as the window's.
    // The listener's threads end before the window they hand requests to.
    IdTCPServer1.stop();
    if (trayIcon) trayIcon->hide();
    zt::wipeSecret(MyConnection1.params().password);
    zt::wipeSecret(localDbPassword);
}

void TZTReplicationForm::wireShell() {
    connect(Timer14, &QTimer::timeout, this, [this] { zt::guarded([this] { Timer14Timer(); }); });
    connect(dxBarLargeButton1, &QToolButton::clicked, this,
            [this] { zt::guarded([this] { dxBarLargeButton1Click(); }); });
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
            manager.setRestartHint(QSessionManager::RestartNever);
            // The session may always end; only log-off is reported by the desktop, so
            // every session end is taken as one and the close guard goes.
            sessionEnding(true);
        });
    }
}

void TZTReplicationForm::FormCreate() {
    ribbon->setCurrentTab(0);
    mydbpassword(localDbPassword, zt::buildConfig().dbPassword);

    mycreatetrayicon();
    // A tray host may start after us (autostart at login): look for it a while.
    if (!trayIcon && QGuiApplication::platformName() != QLatin1String("offscreen")) {
        auto *trayWait = new QTimer(this);
        trayWait->setInterval(5000);
        connect(trayWait, &QTimer::timeout, this, [this, trayWait, tries = 0]() mutable {
            zt::guarded([this] { mycreatetrayicon(); });
            if (trayIcon || ++tries >= 60) trayWait->deleteLater();
        });
        trayWait->start();
    }

    mylocalformats();
    Memo1->clear();
    mylog(QStringLiteral("Tarvonik OnLine/OffLine replikator v1.0a"));
    mylog(QStringLiteral("Proverite internet konekciju i kliknite na 'Uloguj me' za početak rada."));
    logedin = false;
    PageControl1->setCurrentWidget(TabSheet1);

    auto &p = MyConnection1.params();
    p.host = QStringLiteral("127.0.0.1");
    p.user = QStringLiteral("oper");
    p.password = zt::secretCopy(localDbPassword);  // its own buffer, wiped on its own
    p.database = QStringLiteral("opp");
    p.databaseOptional = true;  // a site without it still logs in

    Timer14->start();
    pokusaja = 0;
    timerponovo->stop();
}

void TZTReplicationForm::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    if (!event->spontaneous()) zt::guarded([this] { FormShow(); });
}

void TZTReplicationForm::FormShow() {
    readSettings();
    auto &p = MyConnection1.params();
    // A port changed in settings.ini since the last show takes effect now.
    if (MyConnection1.isOpen() && (p.port != unsigned(ini_myport) || p.host != QStringLiteral("127.0.0.1")))
        MyConnection1.close();
    p.host = QStringLiteral("127.0.0.1");
    p.port = unsigned(ini_myport);
    if (!MyConnection1.isOpen() && !MyConnection1.open()) {
        mylog(QStringLiteral("Greška prilikom povezivanja na lokalni database server !"));
        return;
    }
    runSessionStatements();
    mycheckconnection(false, false);
    ribbon->setCurrentTab(0);
}

void TZTReplicationForm::runSessionStatements() {
    zt::runSessionStatements(MyConnection1);
}

void TZTReplicationForm::mycreatetrayicon() {
    // Without a tray host an icon would only warn and never be seen.
    if (trayIcon || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    trayIcon = new QSystemTrayIcon(applicationIcon(), this);
    trayIcon->setToolTip(zt::appEnv().title.left(127));
    connect(trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) { zt::guarded([this, r] { trayActivated(int(r)); }); });
    myrefreshglance();
    trayIcon->show();  // the shell's answer is not checked
}

void TZTReplicationForm::centreOnScreen() {
    const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    QRect r = frameGeometry();
    r.moveCenter(s->availableGeometry().center());
    move(r.topLeft());
}

void TZTReplicationForm::Timer14Timer() {
    // Connect; on failure wait, try once more, and on failure wait again; then the
    // login, whatever came of it. The waits run on timers so that the window keeps
    // answering; the connection lock is held around each step.
    Timer14->stop();
    auto tryConnect = [this] {
        QMutexLocker lock(&connectionLock);
        return MyConnection1.ensureOpen();
    };
    auto login = [this] {
        QMutexLocker lock(&connectionLock);
        radi();
    };
    if (tryConnect()) {
        login();
        return;
    }
    QTimer::singleShot(startupRetryWaitMs, this, [this, tryConnect, login] {
        zt::guarded([&] {
            if (tryConnect()) {
                login();
                return;
            }
            QTimer::singleShot(startupRetryWaitMs, this, [login] { zt::guarded(login); });
        });
    });
}

void TZTReplicationForm::mylog(const QString &text) {
    Memo1->appendPlainText(text);
    mylastlogline = text;
    zt::programLog().append(text);
    if (zt::appEnv().headless || mycommandline) {
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
        std::fflush(stderr);
    }
    QCoreApplication::processEvents();
    QScrollBar *bar = Memo1->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TZTReplicationForm::mylocalformats() { zt::formats() = zt::serbianFormats(); }

void TZTReplicationForm::dxBarLargeButton1Click() { myconfirmclose(); }

void TZTReplicationForm::myconfirmclose() {
    if (zt::prompter().askYesNo(windowTitle(),
                                QStringLiteral("Potvrdite zatvaranje programa za replikaciju ? Pažnja: Ukoliko "
                                               "imate baze koje se repliciraju, ne preporučujemo zatvaranje "
                                               "programa !")))
        closeForGood();
}

void TZTReplicationForm::closeForGood() {
    closeGuard_ = false;
    close();
    QCoreApplication::quit();
}

void TZTReplicationForm::closeEvent(QCloseEvent *event) {
    if (closeGuard_) {
        event->ignore();
        // Hidden, the window comes back from the tray; without a tray it could not
        // come back, so it only goes down to the task bar.
        if (trayIcon && trayIcon->isVisible())
            hide();
        else
            showMinimized();
        return;
    }
    if (trayIcon) trayIcon->hide();
    event->accept();
}

void TZTReplicationForm::trayActivated(int reason) {
    switch (QSystemTrayIcon::ActivationReason(reason)) {
    case QSystemTrayIcon::Trigger:
        myshowwindow();
        break;
    case QSystemTrayIcon::Context:
        myconfirmclose();
        break;
    default:
        break;
    }
}

void TZTReplicationForm::myshowwindow() {
    // The show handler runs again when the window was hidden.
    if (isMinimized()) showNormal();
    else show();
    raise();
    activateWindow();
}

void TZTReplicationForm::sessionEnding(bool logOff) {
    if (logOff) closeGuard_ = false;
}
