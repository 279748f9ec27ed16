// The window shell: controls and captions, the log panel, hiding, closing, the guard.
#include "core/guard.h"
#include "app/mainunit.h"
#include "app/single_instance.h"
#include "app/ui_widgets.h"
#include "testenv.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QHeaderView>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QCalendarWidget>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>

using namespace zt;

namespace zt { void installMessageBoxPrompter(); }

namespace {

// A window for one test: temporary program folders, scripted questions, and the
// start-up timer held back so nothing runs behind the test's back.
struct ShellFixture : ::testing::Test {
    test::TempAppEnv env;
    test::ScriptedPrompter prompts;
    std::unique_ptr<TZTReplicationForm> form;
    // Timer14 and Timer2 are stopped right after construction, so neither fires during the test.
    void SetUp() override {
        form = std::make_unique<TZTReplicationForm>();
        form->Timer14->stop();
        form->Timer2->stop();
    }
};

// Returns the text a user reads on a widget: a button's text, a group box title or a label's text,
// and otherwise the accessible name, which stands in for fields that have no caption of their own.
QString captionOf(QWidget *w) {
    // a caption on two lines reads as one
    if (auto *b = qobject_cast<QAbstractButton *>(w)) return b->text().replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (auto *g = qobject_cast<QGroupBox *>(w)) return g->title();
    if (auto *l = qobject_cast<QLabel *>(w)) return l->text();
    return w->accessibleName();
}

}  // namespace

TEST_F(ShellFixture, ControlsCarryTheirNamesCaptionsAndProperties) {
    TZTReplicationForm &f = *form;
    // A row holds the widget, its expected objectName, caption and enabled state.
    struct Row {
        QWidget *w;
        const char *name;
        const char *caption;  // button/box caption, else the accessible name (the label's text)
        bool enabled;
    };
    // Six rows expect a disabled widget: Edit7, Edit5, Edit8, CheckBox1, Edit13 and Edit15; all
    // the others must be enabled.
    const Row rows[] = {
        {f.Edit1, "Edit1", "Replication ID", true},
        {f.Edit2, "Edit2", "Password", true},
        {f.Edit7, "Edit7", "Database ID", false},
        {f.Edit5, "Edit5", "Putanja do database foldera", false},
        {f.ComboBox1, "ComboBox1", "Lokalna baza", true},
        {f.Edit8, "Edit8", "Naziv firme", false},
        {f.Edit6, "Edit6", "DOVozo Baza", true},
        {f.Edit4, "Edit4", "DOVozo ID", true},
        {f.Edit3, "Edit3", "ZT Live Pass", true},
        {f.Memo1, "Memo1", "Log", true},
        {f.ListBox1, "ListBox1", "Trenutno repliciram ...", true},
        {f.cxGrid1, "cxGrid1", "Tabele koje se salju", true},
        {f.cxGrid2, "cxGrid2", "Tabele koje se primaju", true},
        {f.Button5, "Button5", "Izaberi sve", true},
        {f.Button8, "Button8", "Obriši sve", true},
        {f.Button11, "Button11", "Pošalji tab.", true},
        {f.Button6, "Button6", "Izaberi sve", true},
        {f.Button41, "Button41", "Obriši sve", true},
        {f.cxGroupBox1, "cxGroupBox1", "Tipovi pravila", true},
        {f.cxBlagajna, "cxBlagajna", "Blagajna", true},
        {f.cxFinIzv, "cxFinIzv", "Fin.izvešt.", true},
        {f.cxOS, "cxOS", "Stal.sred.", true},
        {f.cxSRPS, "cxSRPS", "SRPS", true},
        {f.Label12, "Label12", "Pažnja: Nazivi polja u uslovu moraju poceti simbolom #. Primer: #sifra>1000", true},
        {f.Label13, "Label13", "Nepravilna upotreba uslova moze ONEMOGUCITI rad Tarvonik-a !", true},
        {f.Button7, "Button7", "OK / UPIŠI", true},
        {f.SpinEdit1, "SpinEdit1", "Period sinhronizacije", true},
        {f.CheckBox1, "CheckBox1", "Automatski biraj DialUp konekciju", false},
        {f.CheckBox3, "CheckBox3", "Pokreni program prilikom startovanja", true},
        {f.CheckBox5, "CheckBox5", "Onemogući dinamičku sinhronizaciju strukture", true},
        {f.CheckBox6, "CheckBox6", "Onemogući prijem tabele atributa", true},
        {f.Button9, "Button9", "Inicijalno SLANJE tabela izabrane baze", true},
        {f.Button10, "Button10", "Inicijalni PRIJEM tabela izabrane baze", true},
        {f.DateTimePicker1, "DateTimePicker1", "OD datuma", true},
        {f.Button12, "Button12", "OK / Posalji", true},
        {f.Edit14, "Edit14", "Port baze", true},
        {f.RadioButton1, "RadioButton1", "Bez Socks/Proxy veze", true},
        {f.RadioButton2, "RadioButton2", "Konekcija kroz Socks server", true},
        {f.RadioGroup1, "RadioGroup1", "Verzija", true},
        {f.RadioButton3, "RadioButton3", "Konekcija kroz Proxy server", true},
        {f.CheckBox2, "CheckBox2", "Koristi Socks/Proxy Autentifikaciju", true},
        {f.Edit9, "Edit9", "Server", true},
        {f.Edit10, "Edit10", "Port", true},
        {f.Edit12, "Edit12", "Username", true},
        {f.Edit11, "Edit11", "Password", true},
        {f.Button4, "Button4", "Proveri vezu", true},
        {f.RadioButton4, "RadioButton4", "Server 1", true},
        {f.RadioButton5, "RadioButton5", "Server 2", true},
        {f.RadioButton6, "RadioButton6", "Server 3", true},
        {f.Button34, "Button34", "OK / Upisi", true},
        {f.Edit13, "Edit13", "Naziv baze", false},
        {f.Edit15, "Edit15", "Naziv firme", false},
        {f.cxGrid3, "cxGrid3", "Naknadno slanje", true},
        {f.DateTimePicker2, "DateTimePicker2", "Period", true},
        {f.Button13, "Button13", "OK / Posalji", true},
        {f.but4, "but4", "Sinhronizuj sad", true},
        {f.dxBarLargeButton2, "dxBarLargeButton2", "Sinhronizuj izabranu", true},
        {f.button3, "button3", "Uloguj me", true},
        {f.button1, "button1", "Start", true},
        {f.button2, "button2", "Stop", true},
        {f.dxBarLargeButton1, "dxBarLargeButton1", "Zatvori", true},
    };
    for (const Row &r : rows) {
        // ASSERT stops the test on a null widget, so the checks after it never dereference one.
        ASSERT_NE(r.w, nullptr) << r.name;
        EXPECT_EQ(r.w->objectName(), QLatin1String(r.name));
        EXPECT_EQ(captionOf(r.w), QString::fromUtf8(r.caption)) << r.name;
        EXPECT_EQ(r.w->isEnabled(), r.enabled) << r.name;
    }
    EXPECT_TRUE(f.windowTitle().startsWith("Tarvonik Replication Client v9.2 - "));
    EXPECT_EQ(f.size(), QSize(468, 478));
    // Minimum equal to maximum means the window cannot be resized away from 468 by 478.
    EXPECT_EQ(f.minimumSize(), f.maximumSize());
    const QStringList tabs{"Replikacija", "Pravila/tabele za bazu", "Administracija", "Naknadno slanje"};
    ASSERT_EQ(f.PageControl1->count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.PageControl1->tabText(i), tabs[i]);
    EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheet1);

    // properties beyond captions
    for (QLineEdit *masked : {f.Edit2, f.Edit3, f.Edit9, f.Edit11}) {
        EXPECT_EQ(masked->echoMode(), QLineEdit::Password);
        masked->setText(QStringLiteral("tajna"));
        EXPECT_EQ(masked->displayText(), QStringLiteral("*****")) << masked->objectName().toStdString();
        masked->clear();
    }
    // the calendars speak Serbian, as the window's formats do, with Monday first
    for (QDateEdit *date : {f.DateTimePicker1, f.DateTimePicker2, f.DateTimePicker3}) {
        const QCalendarWidget *calendar = date->calendarWidget();
        ASSERT_NE(calendar, nullptr);
        EXPECT_EQ(calendar->locale().language(), QLocale::Serbian) << date->objectName().toStdString();
        EXPECT_EQ(calendar->locale().script(), QLocale::LatinScript);
        EXPECT_EQ(calendar->locale().standaloneMonthName(12).toLower(), QStringLiteral("decembar"));
        EXPECT_EQ(calendar->firstDayOfWeek(), Qt::Monday);
        EXPECT_TRUE(date->calendarPopup());
    }
    EXPECT_EQ(f.DateTimePicker1->displayFormat(), "dd.MM.yyyy");
    // The digit fields must not accept "12a". validate may still answer Intermediate, so the check
    // is only that it is not Acceptable.
    for (QLineEdit *digits : {f.Edit1, f.Edit4}) {
        int pos = 0;
        QString text = QStringLiteral("12a");
        EXPECT_NE(digits->validator()->validate(text, pos), QValidator::Acceptable) << digits->objectName().toStdString();
    }
    EXPECT_TRUE(f.Edit5->isReadOnly());
    EXPECT_TRUE(f.Edit13->isReadOnly());
    EXPECT_TRUE(f.ComboBox1->isEditable());
    EXPECT_FALSE(f.ComboBox1->accessibleDescription().isEmpty());
    // The spin box range of 30 to 1440 is the same range the settings tests see applied to the
    // period box.
    EXPECT_EQ(f.SpinEdit1->minimum(), 30);
    EXPECT_EQ(f.SpinEdit1->maximum(), 1440);
    EXPECT_EQ(f.SpinEdit1->value(), 30);
    EXPECT_EQ(f.Edit14->text(), "3306");
    EXPECT_TRUE(f.RadioButton1->isChecked());
    EXPECT_TRUE(f.RadioButton4->isChecked());
    EXPECT_EQ(f.RadioGroup1->itemIndex(), 0);
    EXPECT_EQ(f.DateTimePicker2->displayFormat(), "dd.MM.yy");
    EXPECT_EQ(f.Memo1->focusPolicy(), Qt::ClickFocus);
    // Eleven category boxes, one for each cx key in the settings file.
    EXPECT_EQ(f.categoryBoxes().size(), 11);
    EXPECT_EQ(f.Timer14->interval(), 1000);
    EXPECT_EQ(f.timerponovo->interval(), 1000);
    EXPECT_FALSE(f.timerponovo->isActive());
}

TEST_F(ShellFixture, EveryControlFitsItsTabAtItsNaturalSize) {
    TZTReplicationForm &f = *form;
    // The window is shown so layouts give widgets real geometry, and events are processed after
    // each tab switch so the layout settles before measuring.
    f.show();
    for (int tab = 0; tab < f.PageControl1->count(); ++tab) {
        f.PageControl1->setCurrentIndex(tab);
        QCoreApplication::processEvents();
        QWidget *page = f.PageControl1->widget(tab);
        SCOPED_TRACE(f.PageControl1->tabText(tab).toStdString());
        for (QWidget *w : page->findChildren<QWidget *>()) {
            // Hidden widgets are skipped, since their geometry need not be laid out.
            if (!w->isVisible()) continue;
            const bool field = qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w) ||
                               qobject_cast<QAbstractSpinBox *>(w);
            const bool captioned = qobject_cast<QPushButton *>(w) || qobject_cast<QCheckBox *>(w) ||
                                   qobject_cast<QRadioButton *>(w);
            // Children of item views, combo boxes and spin boxes are those controls' own parts,
            // such as their editors and buttons, so they are left out.
            if (qobject_cast<QAbstractItemView *>(w->parentWidget()) || qobject_cast<QComboBox *>(w->parentWidget()) ||
                qobject_cast<QAbstractSpinBox *>(w->parentWidget()))
                continue;
            const std::string what = (w->objectName().isEmpty() ? w->accessibleName() : w->objectName()).toStdString();
            if (field || captioned) {
                // typed text is never cut in half, captions are never cut short
                EXPECT_GE(w->height(), w->sizeHint().height()) << what;
                // For push buttons the bound is the text's advance plus 8 pixels: text 80 pixels
                // wide needs a button at least 88 wide, whatever larger width the style's hint
                // asks for.
                if (auto *b = qobject_cast<QPushButton *>(w)) {
                    // (a push button's natural width has a floor of the style's; its text counts)
                    EXPECT_GE(w->width(), b->fontMetrics().horizontalAdvance(b->text()) + 8) << what;
                } else if (captioned || qobject_cast<QAbstractSpinBox *>(w)) {
                    EXPECT_GE(w->width(), w->sizeHint().width()) << what;
                }
            }
            // The widget's rectangle, mapped into page coordinates, must lie wholly inside the
            // page.
            const QRect inPage(w->mapTo(page, QPoint(0, 0)), w->size());
            EXPECT_TRUE(page->rect().contains(inPage)) << what << " lies outside its tab";
        }
    }

    // the rule grids show table, tick and condition side by side, without scrolling
    f.PageControl1->setCurrentWidget(f.TabSheet2);
    QCoreApplication::processEvents();
    // Before cxGrid3, the tab changes to TabSheet4 so that grid is shown and laid out before its
    // header is measured.
    for (QTableView *grid : {f.cxGrid1, f.cxGrid2, f.cxGrid3}) {
        if (grid == f.cxGrid3) {
            f.PageControl1->setCurrentWidget(f.TabSheet4);
            QCoreApplication::processEvents();
        }
        QHeaderView *h = grid->horizontalHeader();
        ASSERT_GE(h->count(), 3) << grid->objectName().toStdString();
        int right = 0;
        for (int c = 0; c < h->count(); ++c) {
            // Each column must be at least its hint or 40 pixels, whichever is less, so a long
            // header may be narrower than its hint but never below 40.
            EXPECT_GE(h->sectionSize(c), qMin(h->sectionSizeHint(c), 40)) << grid->objectName().toStdString() << c;
            right = qMax(right, h->sectionViewportPosition(c) + h->sectionSize(c));
        }
        // The last column's right edge must fit in the viewport, which means no horizontal
        // scrolling is needed.
        EXPECT_LE(right, grid->viewport()->width()) << grid->objectName().toStdString();
        // room for a table name, or an object's name
        EXPECT_GE(h->sectionSize(grid == f.cxGrid3 ? 1 : 0), 60) << grid->objectName().toStdString();
    }

    // read-only fields show the beginning and carry the whole text
    const QString longName = QStringLiteral("Primer trgovinsko preduzeće d.o.o. Beograd - 2026");
    for (QLineEdit *e : {f.Edit5, f.Edit8, f.Edit13, f.Edit15}) {
        e->setText(longName);
        // A cursor at 0 after setText keeps the start of a long text in view, and the tooltip
        // repeats the whole text.
        EXPECT_EQ(e->cursorPosition(), 0) << e->objectName().toStdString();
        EXPECT_EQ(e->toolTip(), longName) << e->objectName().toStdString();
    }

    // every control and group is announced by what the user reads on screen
    for (QWidget *w : f.findChildren<QWidget *>()) {
        const bool control = qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w) ||
                             qobject_cast<QAbstractSpinBox *>(w) || qobject_cast<QAbstractItemView *>(w) ||
                             qobject_cast<QPlainTextEdit *>(w) || qobject_cast<QGroupBox *>(w);
        // Skipped: the parts inside combo boxes and spin boxes, popup list views, header views,
        // calendar views, and widgets that belong to other windows, such as the calendar popups.
        if (!control || qobject_cast<QComboBox *>(w->parentWidget()) ||
            qobject_cast<QAbstractSpinBox *>(w->parentWidget()) || w->inherits("QComboBoxListView") ||
            qobject_cast<QHeaderView *>(w) ||
            w->inherits("QCalendarView") || w->window() != &f)
            continue;
        QString name = w->accessibleName();
        if (auto *g = qobject_cast<QGroupBox *>(w)) {
            // A group box is announced by its title.
            EXPECT_EQ(name, g->title()) << g->title().toStdString();
            continue;
        }
        EXPECT_FALSE(name.isEmpty()) << w->metaObject()->className() << " in " << w->parentWidget()->objectName().toStdString();
        // An accessible name equal to the object name would mean the control is read out by its
        // internal name.
        EXPECT_NE(name, w->objectName()) << w->objectName().toStdString();
    }
}

TEST_F(ShellFixture, CreationLogsTheTwoStartLinesAndMylogAppendsUnchanged) {
    EXPECT_EQ(form->Memo1->toPlainText(),
              QString::fromUtf8("Tarvonik OnLine/OffLine replikator v1.0a\n"
                                "Proverite internet konekciju i kliknite na 'Uloguj me' za početak rada."));
    form->Memo1->clear();
    // mylog appends each text as its own line, unchanged: the text with a newline gives two lines,
    // the empty text an empty line, and the surrounding spaces are kept.
    form->mylog(QStringLiteral("prvi\ndrugi"));
    form->mylog(QString());
    form->mylog(QStringLiteral("  treći  "));
    EXPECT_EQ(form->Memo1->toPlainText(), QString::fromUtf8("prvi\ndrugi\n\n  treći  "));
}

TEST_F(ShellFixture, CloseBoxHidesIntoTheTrayOrMinimisesWithoutOne) {
    // Offscreen there is no tray host: the window makes no icon of its own.
    EXPECT_EQ(form->trayIcon, nullptr);
    struct Case {
        const char *name;
        bool tray;
        bool visibleAfterClose, minimisedAfterClose;
    } cases[] = {
        {"with a tray the window hides and comes back from the icon", true, false, false},
        {"without a tray it only goes down to the task bar", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tray) {
            // The tray icon is made by hand because offscreen has none. With trayIcon set, a close
            // is expected to hide the window; with it null, to minimise it.
            form->trayIcon = new QSystemTrayIcon(form.get());
            form->trayIcon->setIcon(form->windowIcon());
            form->trayIcon->show();
        } else {
            delete form->trayIcon;
            form->trayIcon = nullptr;
        }
        form->showNormal();
        ASSERT_TRUE(form->isVisible());
        // close returns false in both cases, because the guard refuses the close.
        EXPECT_FALSE(form->close());
        EXPECT_EQ(form->isVisible(), c.visibleAfterClose);
        EXPECT_EQ(form->isMinimized(), c.minimisedAfterClose);
        EXPECT_TRUE(form->closeGuardActive());

        // the tray's left button (or a second start) shows the window again
        form->myshowwindow();
        EXPECT_TRUE(form->isVisible());
        EXPECT_FALSE(form->isMinimized());
    }

    // Answered No, myconfirmclose asks exactly one question, titled with the window's title, and
    // both the window and the guard stay.
    prompts.answers = {false};
    form->myconfirmclose();
    ASSERT_EQ(prompts.questions.size(), 1);
    EXPECT_EQ(prompts.questions[0],
              QString::fromUtf8("Potvrdite zatvaranje programa za replikaciju ? Pažnja: Ukoliko imate baze koje se "
                                "repliciraju, ne preporučujemo zatvaranje programa !"));
    EXPECT_EQ(prompts.questionTitles[0], form->windowTitle());
    EXPECT_TRUE(form->closeGuardActive());
    EXPECT_TRUE(form->isVisible());

    prompts.answers = {true};
    // Answered Yes, the guard is lifted and the window really closes.
    form->dxBarLargeButton1Click();
    EXPECT_FALSE(form->closeGuardActive());
    EXPECT_FALSE(form->isVisible());
}

TEST_F(ShellFixture, SecondStartShowsTheRunningWindow) {
    const QString folder = appEnv().runtimeDir;
    // The first instance takes the lock in runtimeDir and listens; each show request calls
    // myshowwindow.
    SingleInstance running(folder);
    ASSERT_TRUE(running.acquired());
    ASSERT_TRUE(running.listenForShowRequests([this] { form->myshowwindow(); }));
    struct Case {
        const char *name;
        void (*put)(TZTReplicationForm &);
    } cases[] = {
        {"hidden into the tray", [](TZTReplicationForm &f) { f.hide(); }},
        {"minimised", [](TZTReplicationForm &f) { f.showMinimized(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        form->show();
        c.put(*form);
        // The temporary second instance must fail to take the same lock while the first holds it.
        EXPECT_FALSE(SingleInstance(folder).acquired());  // the second start finds the lock taken
        ASSERT_TRUE(SingleInstance::askRunningToShow(folder));
        QElapsedTimer t;
        t.start();
        // The request arrives through the event loop, so events are processed in 50 ms slices for
        // up to 5 seconds until the window is visible and not minimised.
        while ((!form->isVisible() || form->isMinimized()) && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_TRUE(form->isVisible());
        EXPECT_FALSE(form->isMinimized());
    }
    // Nobody listening (no instance, or one without the socket): the ask fails quietly.
    QTemporaryDir empty;
    // A fresh empty folder has no running instance to answer the request.
    EXPECT_FALSE(SingleInstance::askRunningToShow(empty.path()));
}

TEST_F(ShellFixture, StartsCentredOnTheScreen) {
    form->show();
    const QRect screen = form->screen()->availableGeometry();
    // The offset is between the frame's centre and the centre of the available screen area; a
    // tolerance of 2 on x allows for halving odd sizes.
    const QPoint offset = form->frameGeometry().center() - screen.center();
    EXPECT_LE(std::abs(offset.x()), 2);
    EXPECT_LE(std::abs(offset.y()), 20);  // the frame's caption may add to one side
}

TEST(MessageBoxes, ButtonsSpeakSerbian) {
    // Installs the real message-box prompter in place of the scripted ones, so real boxes open.
    installMessageBoxPrompter();
    struct Case {
        const char *name;
        std::function<void()> open;
        QStringList buttons;
    } cases[] = {
        {"question", [] { prompter().askYesNo("Naslov", "Pitanje ?"); }, {"Da", "Ne"}},
        {"message", [] { prompter().inform("Poruka"); }, {"U redu"}},
        {"error", [] { prompter().error("Greška"); }, {"U redu"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList seen;
        // Opening a box blocks until it closes, so a 10 ms timer polls for the active modal
        // QMessageBox, records its button texts, stops itself and closes the box with its escape
        // button.
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) return;
            poll.stop();
            for (QAbstractButton *b : box->buttons()) seen << b->text();
            box->escapeButton()->click();
        });
        poll.start();
        c.open();
        // Both lists are sorted, so the order of buttons on screen does not matter.
        seen.sort();
        QStringList expected = c.buttons;
        expected.sort();
        EXPECT_EQ(seen, expected);
    }
    // a question closed with Escape is answered No
    QTimer::singleShot(50, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) box->escapeButton()->click();
    });
    EXPECT_FALSE(prompter().askYesNo("Naslov", "Pitanje ?"));
    setDefaultPrompter(nullptr);  // no real box may wait for a person in other tests
}

TEST_F(ShellFixture, SessionEndLiftsTheCloseGuardWithoutAsking) {
    // With sessionEnding(true), no question may be asked, the guard must be lifted, and a later
    // close succeeds.
    form->sessionEnding(true);
    EXPECT_TRUE(prompts.questions.isEmpty());
    EXPECT_FALSE(form->closeGuardActive());
    form->show();
    EXPECT_TRUE(form->close());
}

TEST(Guard, ErrorsGoToTheErrorBoxAndTheSilentAbortToNobody) {
    test::ScriptedPrompter prompts;
    // guarded swallows each exception, so the test goes on. Failure and DbError messages reach the
    // error box in order, with DbError showing its text without its number. SilentAbort adds
    // nothing, and a body that does not throw simply runs.
    guarded([] { throw Failure(QStringLiteral("Nešto nije u redu")); });
    guarded([] { throw DbError(1146, QStringLiteral("Table 'x.y' doesn't exist")); });
    guarded([] { throw SilentAbort(); });
    bool ran = false;
    guarded([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(prompts.errors, (QStringList{QString::fromUtf8("Nešto nije u redu"), "Table 'x.y' doesn't exist"}));
}
