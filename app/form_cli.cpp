// The unattended command line on the window: each command runs the window's own
// actions with the window never shown, questions answered Yes, every log line on
// standard error.
#include "app/mainunit.h"

#include "app/clicommand.h"
#include "core/guard.h"
#include "core/prompt.h"
#include "core/secret.h"
#include "capture/capture_sql.h"
#include "capture/keep.h"
#include "sync/folders.h"
#include "setup/doctor.h"
#include "sync/sitestatus.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QComboBox>
#include <QTimer>
#include <QToolButton>
#include <cstdio>
#include <functional>
#include <utility>

namespace {

using Kind = zt::CliCommand::Kind;

// Flushed after each line, so the text is out even if the process ends right after.
void toStderr(const QString &text) {
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

// Questions of the actions are answered Yes; their messages become log lines (so a
// refusal shown in a box fails the command like a logged one).
class YesPrompter : public zt::Prompter {
public:
    explicit YesPrompter(std::function<void(const QString &)> log) : log_(std::move(log)) {}
    bool askYesNo(const QString &, const QString &text) override {
        // Writes the question with its forced answer to stderr, bypassing the log sink, and always
        // accepts.
        toStderr(text + QStringLiteral(" -> Da"));
        return true;
    }
    void inform(const QString &text, const QString &) override { log_(text); }
    void error(const QString &text) override { log_(QStringLiteral("Greška: ") + text); }

private:
    std::function<void(const QString &)> log_;
};

}  // namespace

// Returns 0 when nothing is kept or the rows were dropped, and 1 when the question is declined.
// The shadow name comes from the id and the database name; the id is 0 when the catalog could not
// be read. The drop runs through the window's own action context.
int TZTReplicationForm::mydiscardkept(const QString &database, qlonglong databaseId) {
    const QString shadow = zt::capture::shadowDatabaseName(databaseId, database);
    const zt::capture::KeptRows kept = zt::capture::keptRowsOf(MyConnection1, shadow);
    if (kept.tables.isEmpty()) {
        mylog(QStringLiteral("Baza ") + database + QStringLiteral(" nema sačuvanih neposlatih izmena."));
        return 0;
    }
    const QString rows = QString::number(kept.rows);
    if (!zt::prompter().askYesNo(windowTitle(), QStringLiteral("Pažnja: ") + rows +
                                                    QStringLiteral(" neposlatih izmena baze ") + database +
                                                    QStringLiteral(" (sačuvanih pri zaustavljanju replikacije) biće "
                                                                   "obrisano i nikada poslato. Da li ste sigurni ?"))) {
        mylog(QStringLiteral("Akcija nije potvrđena."));
        return 1;
    }
    const qlonglong dropped = zt::capture::discardKeptRows(myaction(), shadow);
    mylog(QStringLiteral("Obrisano ") + QString::number(dropped) + QStringLiteral(" neposlatih izmena baze ") +
          database + QLatin1Char('.'));
    return 0;
}

int TZTReplicationForm::mydoctor(const QString &database) {
    zt::doctor::Setup setup;
    setup.local = MyConnection1.params();
    // The local password is copied in only for the checks and wiped as soon as run returns.
    setup.local.password = localDbPassword;
    setup.workFolder = myworkfolder();
    setup.archiveFolder = myarchivefolder();
    if (!database.isEmpty()) setup.databases << database;
    mycheckconnection(false, false);  // the route of the settings
    setup.openRequest = [this](zt::link::Command c) { return myopenrequest(c); };
    setup.ftp = ftpSettings;
    const QList<zt::doctor::Check> checks = zt::doctor::run(setup);
    zt::wipeSecret(setup.local.password);
    for (const zt::doctor::Check &c : checks)
        std::fprintf(stdout, "%s\n", zt::doctor::formatCheck(c).toUtf8().constData());
    std::fflush(stdout);
    return zt::doctor::allPassed(checks) ? 0 : 1;
}

int TZTReplicationForm::myruncommand(const zt::CliCommand &command, const QString &password) {
    YesPrompter yes([this](const QString &line) { mylog(line); });
    // Restore's destructor clears the prompter on every return and exception path, so nothing
    // keeps a pointer to this stack object after the call.
    zt::setPrompter(&yes);
    struct Restore {
        ~Restore() { zt::setPrompter(nullptr); }
    } restore;
    mycommandline = true;
    // Nothing of the window's own runs meanwhile: no start-up login, no timed cycle.
    Timer14->stop();
    Timer2->stop();

    // Logs a non-empty line and yields exit status 1; an empty line gives 1 with no output.
    auto fail = [this](const QString &line) {
        if (!line.isEmpty()) mylog(line);
        return 1;
    };
    // The action's result decides; the line that tells why a failed one failed ends
    // the output (once: the action may have logged it last itself).
    auto outcome = [&](const zt::ActionResult &result) {
        if (result.ok) return 0;
        const QString line =
            result.failure.isEmpty() ? QStringLiteral("Greška: akcija nije uspela.") : result.failure;
        // A failure the action already logged as its last line is not printed a second time.
        return fail(line == mylastlogline ? QString() : line);
    };

    int status = 1;
    try {
        // Settings come first, so ini_myport is known before the connection parameters are set.
        readSettings();
        MyConnection1.params().host = QStringLiteral("127.0.0.1");
        MyConnection1.params().port = unsigned(ini_myport);
        // Doctor returns before the connection is opened and works only from its parameters.
        if (command.kind == Kind::Doctor) return mydoctor(command.database);
        if (!MyConnection1.ensureOpen())
            return fail(QStringLiteral("Greška prilikom povezivanja na lokalni database server !"));
        runSessionStatements();
        mycheckconnection(false, false);

        // The site's database id as the catalog holds it, without a login (which
        // rebuilds the chosen database's rules).
        auto storedDatabaseId = [this] {
            // The result stays 0 when the query throws or no row has a replication id; the error
            // is swallowed on purpose.
            qlonglong databaseId = 0;
            try {
                const zt::DbResult r = MyConnection1.query(QStringLiteral(
                    "select databaseid from ztreplication.tbl_basic where replicationid<>'' limit 1"));
                if (!r.empty()) databaseId = r.toLongLong(0, 0);
            } catch (const zt::DbError &) {
            }
            return databaseId;
        };
        // discard-kept and status return before radi(), so neither logs in.
        if (command.kind == Kind::DiscardKept) return mydiscardkept(command.database, storedDatabaseId());
        if (command.kind == Kind::Status) {
            // Only reads: no login, so it may run beside a running client.
            const qlonglong databaseId = storedDatabaseId();
            const auto rows = zt::sync::readSiteStatus(MyConnection1, databaseId, myworkfolder(), mylastcyclefile(),
                                                       zt::quarantineFolderPath(myarchivefolder()));
            if (!rows) return fail(QStringLiteral("Greška: katalog ztreplication ne može da se pročita."));
            std::fputs(zt::sync::formatSiteStatus(*rows).toUtf8().constData(), stdout);
            std::fflush(stdout);
            return 0;
        }
        if (command.kind == Kind::Login) {
            Edit1->setText(command.replicationId);
            Edit2->setText(password);
            mytypedaccount = true;
        }
        // Every remaining command logs in here; only the login command gets the typed account, and
        // the others go on only when the login succeeded.
        const zt::ActionResult login = radi();
        mytypedaccount = false;
        if (!login) return outcome(login);

        // Exact, case-sensitive match in the combo. ComboBox1Change is then called directly, as
        // the handler for a new choice.
        auto chooseDatabase = [this](const QString &database) {
            const int i = ComboBox1->findText(database, Qt::MatchExactly | Qt::MatchCaseSensitive);
            if (i < 0) return false;
            ComboBox1->setCurrentIndex(i);
            ComboBox1Change(ComboBox1);
            return true;
        };
        switch (command.kind) {
        case Kind::Login:
            status = outcome(login);
            break;
        case Kind::Start:
            if (!chooseDatabase(command.database))
                return fail(QStringLiteral("Greška: baza ") + command.database + QStringLiteral(" nije ponuđena."));
            // The DOVozo fields are filled from the options and the stdin password just before the
            // button is pressed.
            Edit4->setText(command.dovozoId);
            Edit3->setText(password);
            Edit6->setText(command.dovozoDatabase);
            status = outcome(button1Click(button1));
            break;
        case Kind::Stop:
            if (!chooseDatabase(command.database))
                return fail(QStringLiteral("Greška: baza ") + command.database + QStringLiteral(" nije ponuđena."));
            status = outcome(button2Click(button2));
            break;
        case Kind::Rules:
            if (!chooseDatabase(command.database))
                return fail(QStringLiteral("Greška: baza ") + command.database + QStringLiteral(" nije ponuđena."));
            status = outcome(Button7Click(Button7));
            break;
        case Kind::Sync: {
            // The sender stays null when no database is named. With DATABASE, its list item is
            // selected and dxBarLargeButton2 is passed as the sender, matching the usage's "only
            // DATABASE".
            QObject *sender = nullptr;
            if (!command.database.isEmpty()) {
                const auto items = ListBox1->findItems(command.database, Qt::MatchExactly | Qt::MatchCaseSensitive);
                if (items.isEmpty())
                    return fail(QStringLiteral("Greška: baza ") + command.database +
                                QStringLiteral(" nije pod replikacijom."));
                ListBox1->setCurrentItem(items.first());
                sender = dxBarLargeButton2;
            }
            if (ListBox1->count() == 0) return fail(QStringLiteral("Greška: nema baza za replikaciju."));
            const zt::ActionResult cycle = Timer1timer(sender);
            // Stopped again after the cycle, so no timed cycle starts before the command returns.
            Timer2->stop();
            status = outcome(cycle);
            break;
        }
        // Status and discard-kept returned above; the rest run no action here and leave status at
        // 1.
        case Kind::Status:
        case Kind::DiscardKept:
        case Kind::Log:
        case Kind::Doctor:
        case Kind::Help:
        case Kind::Version:
        case Kind::None:
            break;
        }
    } catch (const zt::SilentAbort &) {
        // SilentAbort gives exit status 1 without adding a line.
        status = fail(QString());
    } catch (const std::exception &e) {
        status = fail(QStringLiteral("Greška: ") + QString::fromUtf8(e.what()));
    }
    // The command's passwords leave the fields with the run.
    Edit2->clear();
    Edit3->clear();
    return status;
}
