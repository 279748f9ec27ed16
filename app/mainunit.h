// The program's one window. Every subsystem is a set of its methods and handlers;
// their bodies live in the folder of their subsystem (form_*.cpp files).
#pragma once

#include "core/action.h"
#include "core/actionguard.h"
#include "core/appenv.h"
#include "app/clicommand.h"
#include "core/db.h"
#include "core/inifile.h"
#include "core/query.h"
#include "link/channel.h"
#include "link/requests.h"
#include "sync/ftp.h"
#include "sync/health.h"
#include "sync/wakelistener.h"

#include <QMainWindow>
#include <QMap>
#include <QPair>
#include <QRecursiveMutex>
#include <QString>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QRadioButton;
class QSpinBox;
class QSystemTrayIcon;
class QTabWidget;
class QTableView;
class QTimer;
class QToolButton;
class QPushButton;
class QButtonGroup;

namespace zt {
class Ribbon;
class RadioGroup;
}

class TZTReplicationForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TZTReplicationForm(QWidget *parent = nullptr);
    ~TZTReplicationForm() override;

    // ---- shell: start-up, log, closing ----
    void FormCreate();
    void FormShow();
    void Timer14Timer();
    void mylog(const QString &text);
    void mylocalformats();
    void myconfirmclose();
    void dxBarLargeButton1Click();
    void trayActivated(int reason);    // QSystemTrayIcon::ActivationReason
    // Shows the window and brings it to the front (tray click, a second start).
    void myshowwindow();
    // The tray icon, when the desktop has a tray; none otherwise.
    void mycreatetrayicon();
    void centreOnScreen();
    void sessionEnding(bool logOff);   // the desktop session asks to end
    // Runs the six session statements on the local connection, in their order.
    void runSessionStatements();
    // Closes for real (the close guard removed); used after "Yes" and at session end.
    void closeForGood();
    bool closeGuardActive() const { return closeGuard_; }

    // The context of an action that starts now: the local connection, mylog as
    // its log, a snapshot of the login fields and options, and the request opener
    // (proxy set-up and time-outs of the window). The work itself runs in ztcore.
    zt::ActionContext myaction();

    // ---- settings (settings.ini, local password) ----
    void mydbpassword(QString &password, const QString &defaultPassword);
    void readSettings();
    void Button34Click(QObject *sender);
    void Button4Click(QObject *sender);
    void mysavesettings();
    // Steps 1 to 8 of "OK / Upisi": controls into the fields, store, start-on-login
    // entry, reconnect of the local server.
    void mystoresettings();
    // Start on login (XDG autostart entry); the status of the last step it ran, 0 for success.
    int mycreateshortcut();
    QString mydecodepid(const QString &text, quint16 seed);
    // The cycle timer's interval in minutes; the count restarts only when it changes.
    void mysetcycleinterval(qint32 minutes);
    // settings.ini beside the executable.
    zt::IniFile fajl{zt::appEnv().siteDir() + QStringLiteral("/settings.ini")};

    // ---- link: command channel and account requests ----
    void mycheckconnection(bool showMessages, bool test);
    bool mycheckrepuser();
    bool mychecklive();
    bool mystopstatus();
    bool mydeletetables();
    bool mycreatedatabaseid();
    void RadioButton4Click();
    void RadioButton5Click();
    void RadioButton6Click();
    void timerponovoTimer();
    // A request connection for `c` with the command's read time-out, made after the
    // proxy set-up and already connected when the server could be reached.
    std::unique_ptr<zt::link::Session> myopenrequest(zt::link::Command c);
    // The token form of the requests (request_auth=token), or null for the original
    // lines; every action's context shares it (tests set it).
    std::shared_ptr<zt::link::RequestAuth> requestAuth;
    // The window's TCP client: host, current port and route. It never connects
    // itself; every request copies it.
    zt::link::Route IdTCPClient1;
    // SOCKS version kept from the previous proxy set-up (none before the first).
    std::optional<zt::link::SocksVersion> socksVersion;
    // Ports of "Server 1".."Server 3" (tests move them into their own range).
    std::array<quint16, 3> serverPorts = zt::link::kServerPorts;
    int requestConnectTimeoutMs = zt::link::kConnectTimeoutMs;
    // When above 0, replaces every command's read time-out (tests shorten it).
    int requestReadTimeoutMs = 0;
    // The actions the retry timer repeats (pokusanaakcija 1, 2, 3); their own
    // subsystems fill them in. Each runs with no sender.
    std::function<void()> repeatExchange, repeatStop, repeatRules;

    // ---- setup: catalog, login, rules, start/stop ----
    // The login; failed when it ended before the account was stored with its
    // database id (the window itself only reads logedin).
    zt::ActionResult radi();
    void button3Click(QObject *sender);
    void myrefreshlist();
    void ComboBox1Change(QObject *sender);
    void ComboBox1DropDown(QObject *sender);
    void ListBox1Click(QObject *sender);
    void MyTblSaljiBeforePost(class ZtDataSet *DataSet);
    void MyTblPrimiBeforePost(ZtDataSet *DataSet);
    void Button5Click(QObject *sender);
    void Button6Click(QObject *sender);
    void Button8Click(QObject *sender);
    void Button41Click(QObject *sender);
    void PageControl1Change(QObject *sender);
    void Button13Click(QObject *sender);
    // Start, Stop and the rules action "OK / UPIŠI" (with no sender: repeated by the
    // retry timer, no question asked). The result is for the command line; a
    // question answered No counts as failed.
    zt::ActionResult button1Click(QObject *sender);
    zt::ActionResult button2Click(QObject *sender);
    zt::ActionResult Button7Click(QObject *sender);
    // Stores a rule grid's row that is being edited.
    void mystoreruleedits();
    // Keeps the busy count of the replication account check (serverzauzet, pokusaja).
    void noteaccountcheck(zt::link::RequestOutcome outcome);
    // The chosen local database: the entry of ComboBox1 whose text the box shows;
    // empty when the text is not one of its entries.
    QString mychosendatabase() const;
    // The line that refuses an action on the text of "Lokalna baza:" when it names
    // none of the box's entries (typed into the editable box); empty when it names one.
    QString mydatabasechoiceproblem() const;
    // The rule grids' data sets (setup/dataset.h) and their navigators.
    ZtDataSet *MyTblSalji = nullptr;
    ZtDataSet *MyTblPrimi = nullptr;
    ZtDataSet *MyNaknadno = nullptr;
    class ZtDbNavigator *cxGrid1Nav = nullptr;
    ZtDbNavigator *cxGrid2Nav = nullptr;

    // ---- capture: shadow tables and triggers ----
    // Send table: shadow table (pending rows carried over) and capture triggers.
    void mypreparetable(const QString &table, const QString &condition, const QString &shadowDatabase);
    // Receive table: shadow table, created once and kept.
    void mypreparereceivetable(const QString &table, const QString &shadowDatabase);
    // Takes capture off a table; own triggers get their own body back.
    void myremovetriggers(const QString &table);
    // Copies the rows of the chosen database's send tables (only `table`'s when it is
    // not empty) into their shadow tables as inserts; failed when a table's copy failed.
    zt::ActionResult myinitialsend(const QString &table);
    // The initial send (Button9), the single-table send (Button11), the initial receive
    // (Button10). The cycle at the end runs only after a send or request that succeeded.
    zt::ActionResult Button9Click(QObject *sender);
    zt::ActionResult Button11Click(QObject *sender);
    zt::ActionResult Button10Click(QObject *sender);
    // Both sends after the access code: pause, question, copy, cycle.
    zt::ActionResult mysendtables(const QString &table, const QString &question);
    // The cycle a whole-table transfer starts at its end (counted in transferCycles).
    void mytransfercycle();
    int transferCycles = 0;

    // ---- sync: cycle, export, exchange, apply, folders ----
    // Work and archive folders (paths end with "/"), computed anew at every call.
    QString myworkfolder();
    QString myarchivefolder();
    // Both folders writable; the first that is not is logged. Run before every cycle.
    bool mycheckfolders();
    // Appends the names matching `mask` (folder + Windows-style mask), sorted by name.
    void mylistfiles(const QString &mask, QStringList &list);
    QString myfiletostring(const QString &path);
    // Writes every entry of a received packed stream into `destFolder`; throws
    // zt::Failure only when the file cannot be opened.
    void myunpackstream(const QString &path, const QString &destFolder);
    // After an upload: keeps a copy of the sent file in the archive folder and prunes it.
    void myarchivefile(const QString &path);
    void Button12Click();
    // Starts a cycle as "Sinhronizuj sad" does, after archives were queued again.
    void mystartsyncnow();
    // FTP of the exchange: the build's values (tests point them at their server).
    zt::FtpSettings ftpSettings;

    // The cycle (Timer2's event): every database under replication, or with
    // `sender` == dxBarLargeButton2 only the selected one, exported and exchanged.
    // Failed as zt::runCycle says, or when another action held the window.
    zt::ActionResult Timer1timer(QObject *sender);
    // The guarded start: a cycle only when Timer2 is on and no cycle runs; else nothing.
    void mytimer1timer(QObject *sender);
    void but4Click();                // "Sinhronizuj sad"
    void dxBarLargeButton2Click();   // "Sinhronizuj izabranu"
    // A "dosyncnow" of the wake-up listener, handed to the window's thread.
    void IdTCPServer1Execute();
    // Starts the wake-up listener (the program does so once at start; tests set
    // IdTCPServer1's address and port first). A port in use is logged once.
    void mystartlistener();
    // Exports the captured changes of database i of ListBox1 (selected and chosen first).
    zt::ActionResult myexportchanges(int i);
    // The exchange with the server for the chosen database, run by the cycle after
    // each export (and by the retry timer), ending with the receiving step
    // (sync/exchange.h).
    zt::ActionResult mysyncexchange();
    // What the cycle runs after each export: mysyncexchange() unless replaced (tests).
    std::function<void()> cycleExchange;
    // The wake-up listener: port 1235 on every local address.
    zt::WakeListener IdTCPServer1;
    // Set for the whole cycle, besides Timer2: a start while it is set is dropped.
    bool mycyclerunning = false;

    // ---- unattended command line (app/form_cli.cpp) ----
    // Runs one command with the window's own actions, the window never shown; the
    // program's exit status. `password` is the first line of standard input for
    // login and start, otherwise empty.
    int myruncommand(const zt::CliCommand &command, const QString &password);
    // `discard-kept`: the rows kept for `database` (Stop, Start over an old shadow
    // database) dropped after a question; the exit status.
    int mydiscardkept(const QString &database, qlonglong databaseId);
    // Set for a command-line run: every log line also goes to standard error.
    bool mycommandline = false;
    // The login keeps the account of the login fields instead of the catalog's.
    bool mytypedaccount = false;
    // The last log line (the command line does not repeat it).
    QString mylastlogline;
    // The last cycle's time and outcome per database (beside the executable).
    QString mylastcyclefile() const;
    // `doctor`: the checks of what replication needs, one line each on stdout; the
    // exit status (0 only when every check passed).
    int mydoctor(const QString &database);

    // ---- status at a glance (app/form_glance.cpp) ----
    // The tray icon and its tooltip when a tray exists, else the window title (only
    // on a real display), from lastcycle.ini, the running cycle and myglancecounts.
    void myrefreshglance();
    // Records one cycle's outcome per database and tells the operator when a
    // database has failed ini_notifyfailures cycles in a row or recovers after that.
    void myrecordcycle(const QList<QPair<QString, zt::ActionResult>> &outcomes);
    // A desktop notice (tray balloon or freedesktop notification); the line always
    // goes to the log (and so to the journal when headless).
    void mynotify(const QString &text, bool failing);
    // Failed cycles in a row before a notice (settings.ini "notifyfailures").
    qint32 ini_notifyfailures = zt::sync::kDefaultNotifyFailures;
    // Counts per database from the last status read (after each cycle).
    QMap<QString, zt::sync::DatabaseCounts> myglancecounts;
    // The state shown last, and whether the title carries it (a real display, no tray).
    zt::sync::GlanceState myglancestate = zt::sync::GlanceState::Stopped;
    bool myglanceintitle = false;
    // The caption without the state (questions and message boxes use the window's).
    QString mycaption;
    // Notices given (tests read them; the desktop gets them too when there is one).
    QStringList mynotices;

    // ---- one action at a time (core/actionguard.h) ----
    // Held by the actions that rebuild capture or talk to the server.
    zt::ActionMark actionMark;
    // How the window's request connections wait: events processed, busy cursor.
    zt::link::WaitHooks mywaithooks();

    // ---- state shared by the subsystems ----
    bool logedin = false;
    bool iserror = false;
    qint32 tmpdatabaseid = 0;
    bool serverzauzet = false;
    qint32 pokusanaakcija = 0;
    qint32 pokusaja = 0;

    qint32 ini_periodsync = 0;
    qint32 ini_myport = 0;
    bool ini_startup = false;
    bool ini_autodial = false;
    bool ini_nosocksproxy = false;
    bool ini_usesocks = false;
    bool ini_useproxy = false;
    bool ini_useauth = false;
    bool ini_socksver4 = false;
    bool ini_socksver4A = false;
    bool ini_socksver5 = false;
    bool ini_nemadinamicke = false;
    bool ini_nemaatributa = false;
    bool ini_jestenaztlive = false;
    QString ini_sserver;
    QString ini_sport;
    QString ini_susername;
    QString ini_spassword;
    // A protected spassword this user's key cannot open (another HOME, a lost key):
    // written back as it stands until the user types a new password.
    QString spasswordUnopened;

    // The local database password (cleared when the window goes).
    QString localDbPassword;
    // The connection lock: re-entrant for the thread that holds it.
    QRecursiveMutex connectionLock;
    // How long the start-up timer waits between its connect tries (tests shorten it).
    int startupRetryWaitMs = 10000;

    // ---- non-visual parts ----
    zt::Connection MyConnection1;
    zt::Query MyQuery1{MyConnection1};
    zt::Query MyQuery2{MyConnection1};
    zt::Query MyQuery3{MyConnection1};
    QTimer *Timer2 = nullptr;
    QTimer *Timer14 = nullptr;
    QTimer *timerponovo = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;

    // ---- ribbon ----
    zt::Ribbon *ribbon = nullptr;
    QToolButton *but4 = nullptr;               // "Sinhronizuj sad"
    QToolButton *dxBarLargeButton2 = nullptr;  // "Sinhronizuj izabranu"
    QToolButton *button3 = nullptr;            // "Uloguj me"
    QToolButton *button1 = nullptr;            // "Start"
    QToolButton *button2 = nullptr;            // "Stop"
    QToolButton *dxBarLargeButton1 = nullptr;  // "Zatvori"

    // ---- page control ----
    QTabWidget *PageControl1 = nullptr;
    QWidget *TabSheet1 = nullptr, *TabSheet2 = nullptr, *TabSheet3 = nullptr, *TabSheet4 = nullptr;

    // "Replikacija"
    QLineEdit *Edit1 = nullptr, *Edit2 = nullptr, *Edit7 = nullptr, *Edit5 = nullptr;
    QComboBox *ComboBox1 = nullptr;
    QLineEdit *Edit8 = nullptr, *Edit6 = nullptr, *Edit4 = nullptr, *Edit3 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QGroupBox *ListBox1Group = nullptr;
    QListWidget *ListBox1 = nullptr;

    // "Pravila/tabele za bazu"
    QTableView *cxGrid1 = nullptr, *cxGrid2 = nullptr;
    QWidget *cxGrid1Navigator = nullptr, *cxGrid2Navigator = nullptr;  // filled by the rule grids
    QPushButton *Button5 = nullptr, *Button8 = nullptr, *Button11 = nullptr;
    QPushButton *Button6 = nullptr, *Button41 = nullptr;
    QGroupBox *cxGroupBox1 = nullptr;
    QCheckBox *cxBlagajna = nullptr, *cxServis = nullptr, *cxFinIzv = nullptr, *cxHMS = nullptr,
              *cxJPLD = nullptr, *cxLD = nullptr, *cxOS = nullptr, *cxPUK = nullptr, *cxRFZO = nullptr,
              *cxSitInv = nullptr, *cxSRPS = nullptr;
    QLabel *Label12 = nullptr, *Label20 = nullptr, *Label13 = nullptr;
    QPushButton *Button7 = nullptr;

    // "Administracija"
    QSpinBox *SpinEdit1 = nullptr;
    QCheckBox *CheckBox1 = nullptr, *CheckBox3 = nullptr, *CheckBox5 = nullptr, *CheckBox6 = nullptr;
    QPushButton *Button9 = nullptr, *Button10 = nullptr;
    QDateEdit *DateTimePicker1 = nullptr;
    QPushButton *Button12 = nullptr;
    QLineEdit *Edit14 = nullptr;
    QRadioButton *RadioButton1 = nullptr, *RadioButton2 = nullptr, *RadioButton3 = nullptr;
    QButtonGroup *connectionKindGroup = nullptr;   // RadioButton1..3 share one group
    zt::RadioGroup *RadioGroup1 = nullptr;
    QCheckBox *CheckBox2 = nullptr;
    QLineEdit *Edit9 = nullptr, *Edit10 = nullptr, *Edit12 = nullptr, *Edit11 = nullptr;
    QPushButton *Button4 = nullptr;
    QRadioButton *RadioButton4 = nullptr, *RadioButton5 = nullptr, *RadioButton6 = nullptr;
    QPushButton *Button34 = nullptr;

    // "Naknadno slanje"
    QLineEdit *Edit13 = nullptr, *Edit15 = nullptr;
    QTableView *cxGrid3 = nullptr;
    QDateEdit *DateTimePicker2 = nullptr, *DateTimePicker3 = nullptr;
    QPushButton *Button13 = nullptr;

    // The eleven category check boxes in the order of the settings table.
    QList<QCheckBox *> categoryBoxes() const;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildLayout();
    void buildReplikacijaTab();
    void buildPravilaTab();
    void buildAdministracijaTab();
    void buildNaknadnoTab();
    // Each subsystem connects its own handlers (called once from the constructor).
    void wireShell();
    void wireSettings();
    void wireLink();
    void wireSetup();
    void wireStartStop();
    void wireCapture();
    void wireSync();

    bool closeGuard_ = true;
};
