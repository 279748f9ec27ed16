// The settings read at show, "OK / Upisi" without a reachable database, the start-on-
// login entry and the local database password, on the real window (offscreen).
#include "core/buildconfig.h"
#include "core/guard.h"
#include "app/mainunit.h"
#include "core/secret.h"
#include "app/ui_widgets.h"
#include "support/testenv.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace zt;

namespace {

// The keys in the order mysavesettings writes them when settings.ini is written from scratch. The
// store test compares the file's key order against this list, so a new or moved key must be
// changed here too.
const QStringList kStoreOrder = {
    "periodsync", "autodial",   "startup",  "nosocksproxy", "usesocks",      "useproxy",     "useauth",
    "socksver4",  "socksver4A", "socksver5", "sserver",     "sport",         "susername",    "spassword",
    "nemadinamicke", "nemaatributa", "cxBlagajna", "cxServis", "cxFinIzv",   "cxHMS",        "cxJPLD",
    "cxLD",       "cxOS",       "cxPUK",    "cxRFZO",       "cxSitInv",      "cxSRPS",       "myport"};

// ASSERT_TRUE returns only from this helper, so a failed open fails the test but the caller goes
// on.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened reads as an empty array, so a missing settings.ini gives no keys
// rather than an error.
QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A window in temporary program folders. Its local connection goes to a socket that
// is not there, so a reconnect fails at once and never reaches a real server.
struct Window {
    test::TempAppEnv env;
    test::ScriptedPrompter prompter;
    // Created later by create(), so a test can write settings.ini or the registry file before the
    // window exists.
    std::unique_ptr<TZTReplicationForm> w;

    QString settingsPath() const { return env.path() + QStringLiteral("/bin/settings.ini"); }
    // Tests write their files before calling this, because construction already reads some of
    // them, such as the registry file in the password test.
    void create() {
        w = std::make_unique<TZTReplicationForm>();
        w->Timer14->stop();
        w->MyConnection1.params().unixSocket = env.path() + QStringLiteral("/no-server.sock");
    }
    // The log split into lines; the last element is the newest line, which the unopened-password
    // test checks.
    QStringList log() const { return w->Memo1->toPlainText().split(QLatin1Char('\n')); }
    // The keys of settings.ini in file order.
    QStringList keys() const {
        // Only lines with '=' count, so section headers and blank lines drop out; each key is the
        // text before the first '=', taken as it stands.
        QStringList out;
        for (const QByteArray &line : readFile(settingsPath()).split('\n'))
            if (line.contains('=')) out << QString::fromLatin1(line.left(line.indexOf('=')));
        return out;
    }
};

}  // namespace

TEST(SettingsWindow, ReadingTheFileAtShow) {
    // Each case gives a settings.ini text and what the window must show after readSettings. The
    // period field, the timer and the spin box can differ: in "period above the box", 2000 stays
    // in the field and the timer, while the box stops at 1440. Hex values are read as numbers
    // (0x3C gives 60 minutes, 0x1e gives port 30), text where a number belongs falls back to the
    // default, and a 3000-character server is cut to 2047.
    struct Case {
        const char *name;
        QByteArray file;  // empty: no settings.ini at all
        qint32 period, timerMinutes, spin;
        int radio;        // checked connection button 1..3, 0 none
        bool nosocks, usesocks, useproxy;
        int version;      // RadioGroup1 item index
        qint32 port;
        QString server;
    } cases[] = {
        {"fresh install", "", 30, 30, 30, 1, true, false, false, 0, 3306, ""},
        {"period below the minimum", "[osnovno]\nperiodsync=5\n", 30, 30, 30, 1, true, false, false, 0, 3306, ""},
        {"period above the box", "[osnovno]\nperiodsync=2000\n", 2000, 2000, 1440, 1, true, false, false, 0, 3306, ""},
        {"direct and socks both on", "[osnovno]\nnosocksproxy=1\nusesocks=1\n", 30, 30, 30, 2, true, true, false, 0,
         3306, ""},
        {"no connection kind on", "[osnovno]\nnosocksproxy=0\nusesocks=0\nuseproxy=0\n", 30, 30, 30, 0, false,
         false, false, 0, 3306, ""},
        {"proxy wins over socks", "[osnovno]\nnosocksproxy=0\nusesocks=1\nuseproxy=1\n", 30, 30, 30, 3, false, true,
         true, 0, 3306, ""},
        {"all three versions", "[osnovno]\nsocksver4=1\nsocksver4A=1\nsocksver5=1\n", 30, 30, 30, 1, true, false,
         false, 2, 3306, ""},
        {"version 4A", "[osnovno]\nsocksver4A=1\n", 30, 30, 30, 1, true, false, false, 1, 3306, ""},
        {"hexadecimal", "[osnovno]\nperiodsync=0x3C\nmyport=0x1e\nusesocks=0x1\n", 60, 60, 60, 2, true, true,
         false, 0, 30, ""},
        {"text where numbers belong", "[osnovno]\nperiodsync=abc\nmyport=33o6\nnosocksproxy=yes\nusesocks=on\n", 30,
         30, 30, 1, true, false, false, 0, 3306, ""},
        {"long value", "[osnovno]\nsserver=" + QByteArray(3000, 'h') + "\n", 30, 30, 30, 1, true, false, false, 0,
         3306, QString(2047, QLatin1Char('h'))},
        {"CR LF and letter case", "[OSNOVNO]\r\nPERIODSYNC = 45\r\nMyPort=3307\r\nsserver=\"proxy.lan\"\r\n", 45, 45,
         45, 1, true, false, false, 0, 3307, "proxy.lan"},
    };
    // Each case builds a fresh Window with its own folders, so no file or state carries over from
    // the case before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Window win;
        // An empty file text means no settings.ini is written at all, which is the fresh-install
        // case.
        if (!c.file.isEmpty()) writeFile(win.settingsPath(), c.file);
        win.create();
        win.w->readSettings();
        TZTReplicationForm &w = *win.w;
        EXPECT_EQ(w.ini_periodsync, c.period);
        // The interval is in milliseconds, so a 30-minute period gives 30 × 60000 = 1800000.
        EXPECT_EQ(w.Timer2->interval(), c.timerMinutes * 60000);
        EXPECT_EQ(w.SpinEdit1->value(), c.spin);
        EXPECT_EQ(w.RadioButton1->isChecked(), c.radio == 1);
        EXPECT_EQ(w.RadioButton2->isChecked(), c.radio == 2);
        EXPECT_EQ(w.RadioButton3->isChecked(), c.radio == 3);
        EXPECT_EQ(w.ini_nosocksproxy, c.nosocks);
        EXPECT_EQ(w.ini_usesocks, c.usesocks);
        EXPECT_EQ(w.ini_useproxy, c.useproxy);
        EXPECT_EQ(w.RadioGroup1->itemIndex(), c.version);
        EXPECT_EQ(w.ini_myport, c.port);
        EXPECT_EQ(w.Edit14->text(), QString::number(c.port));
        EXPECT_EQ(w.ini_sserver, c.server);
        EXPECT_EQ(w.Edit9->text(), c.server);
        // None of the cases sets these boxes, so each must read unchecked whatever else the file
        // holds.
        for (QCheckBox *b : QList<QCheckBox *>{w.CheckBox1, w.CheckBox2, w.CheckBox3, w.CheckBox5, w.CheckBox6})
            EXPECT_FALSE(b->isChecked()) << qPrintable(b->objectName());
        for (QCheckBox *b : w.categoryBoxes()) EXPECT_FALSE(b->isChecked()) << qPrintable(b->objectName());
        // Reading alone must not create settings.ini when none existed.
        EXPECT_FALSE(QFile::exists(win.settingsPath()) && c.file.isEmpty()) << "reading created the file";
    }
}

TEST(SettingsWindow, BoxesTextsAndVersionFlagsComeBackFromTheFile) {
    Window win;
    // The username holds a lone non-ASCII byte, which is not valid UTF-8. The expected text shows
    // it read through a single-byte codepage. The port "10 80" must come back as text with its
    // space.
    writeFile(win.settingsPath(),
              "[osnovno]\nautodial=1\nstartup=1\nnemadinamicke=1\nnemaatributa=1\nuseauth=1\njestenaztlive=1\n"
              "socksver5=1\nsport=10 80\nsusername=kor\xE8nik\ncxHMS=1\ncxSRPS=2\n");
    win.create();
    TZTReplicationForm &w = *win.w;
    w.readSettings();
    EXPECT_TRUE(w.CheckBox1->isChecked() && w.CheckBox3->isChecked() && w.CheckBox5->isChecked() &&
                w.CheckBox6->isChecked() && w.CheckBox2->isChecked());
    EXPECT_TRUE(w.ini_jestenaztlive && w.ini_socksver5 && !w.ini_socksver4 && !w.ini_socksver4A);
    EXPECT_EQ(w.Edit10->text(), QStringLiteral("10 80"));
    EXPECT_EQ(w.Edit12->text(), QStringLiteral("korčnik"));
    QStringList checked;
    for (QCheckBox *b : w.categoryBoxes())
        if (b->isChecked()) checked << b->objectName();
    // Only cxHMS and cxSRPS are set, and cxSRPS=2 shows that any nonzero value checks its box.
    EXPECT_EQ(checked, (QStringList{"cxHMS", "cxSRPS"}));
}

TEST(SettingsWindow, CycleTimerRestartsOnlyWhenThePeriodChanges) {
    Window win;
    writeFile(win.settingsPath(), "[osnovno]\nperiodsync=30\n");
    win.create();
    TZTReplicationForm &w = *win.w;
    w.Timer2->setTimerType(Qt::PreciseTimer);  // coarse timers round long intervals to seconds
    w.Timer2->start(30 * 60000);
    // Letting 30 ms pass means the remaining time must be at least 30 ms short of the full period,
    // which proves readSettings did not restart the count.
    QThread::msleep(30);
    w.readSettings();  // unchanged: the count goes on
    EXPECT_TRUE(w.Timer2->isActive());
    EXPECT_LE(w.Timer2->remainingTime(), 30 * 60000 - 30);

    writeFile(win.settingsPath(), "[osnovno]\nperiodsync=60\n");
    w.readSettings();  // changed: counted again from now
    EXPECT_TRUE(w.Timer2->isActive());
    // More than 30 minutes left can only come from a restart with the new 60-minute period.
    EXPECT_GT(w.Timer2->remainingTime(), 30 * 60000);

    // A stopped timer (a cycle is running) stays stopped.
    w.Timer2->stop();
    writeFile(win.settingsPath(), "[osnovno]\nperiodsync=90\n");
    w.readSettings();
    EXPECT_FALSE(w.Timer2->isActive());
    // The stopped timer still takes the new 90-minute interval, ready for its next start.
    EXPECT_EQ(w.Timer2->interval(), 90 * 60000);
}

TEST(SettingsWindow, StoreTakesTheControlsAndWritesEveryKeyInOrder) {
    Window win;
    // The file seeds a period above the box's range, a flag and a password stored as plain text.
    writeFile(win.settingsPath(), "[osnovno]\nperiodsync=2000\njestenaztlive=1\nspassword=geheim\n");
    win.create();
    TZTReplicationForm &w = *win.w;
    w.readSettings();
    EXPECT_EQ(w.ini_spassword, QStringLiteral("geheim"));  // a plain value stored earlier
    EXPECT_EQ(w.Edit11->text(), QStringLiteral("geheim"));
    w.RadioButton3->setChecked(true);
    w.RadioGroup1->setItemIndex(1);
    w.CheckBox6->setChecked(true);
    w.cxOS->setChecked(true);
    w.Edit9->setText(QStringLiteral("proxy.lan"));
    // Non-numeric texts: "abc" in Edit10 is stored as the sport text, while "port" in Edit14
    // cannot be a port, so the port falls back to 3306.
    w.Edit10->setText(QStringLiteral("abc"));
    w.Edit14->setText(QStringLiteral("port"));
    w.PageControl1->setCurrentWidget(w.TabSheet3);

    // Called with a null sender, unlike the unwritable-folder test, which passes Button34 itself.
    w.Button34Click(nullptr);
    EXPECT_TRUE(win.prompter.errors.isEmpty()) << qPrintable(win.prompter.errors.join('\n'));
    EXPECT_EQ(w.ini_periodsync, 1440);  // what the box shows
    EXPECT_EQ(w.Timer2->interval(), 1440 * 60000);
    EXPECT_EQ(w.ini_myport, 3306);      // not a whole number
    // Checking RadioButton3 selects the proxy alone and clears the other two connection flags.
    EXPECT_TRUE(w.ini_useproxy && !w.ini_nosocksproxy && !w.ini_usesocks);
    // Item index 1 maps to version 4A, matching the reading case where socksver4A=1 gave index 1.
    EXPECT_TRUE(w.ini_socksver4A && !w.ini_socksver4 && !w.ini_socksver5);
    EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet3);  // no sender: no tab change

    // Rewritten from scratch the keys would stand in the store order; here the file
    // existed, so its first keys keep their place and the rest follow in order.
    QFile::remove(win.settingsPath());
    // mysavesettings alone writes the whole file again after it was removed.
    w.mysavesettings();
    EXPECT_EQ(win.keys(), kStoreOrder);
    zt::IniFile ini(win.settingsPath());
    const QString S = QStringLiteral("osnovno");
    EXPECT_EQ(ini.readInteger(S, "periodsync", 0), 1440);
    EXPECT_EQ(ini.readString(S, "sport", "x"), QStringLiteral("abc"));
    EXPECT_EQ(ini.readInteger(S, "myport", 0), 3306);
    EXPECT_TRUE(ini.readBool(S, "cxOS", false));
    EXPECT_TRUE(ini.readBool(S, "socksver4A", false));
    const QString stored = ini.readString(S, "spassword", QString());
    // The password is stored in protected form, and the plain text appears nowhere in the file
    // bytes.
    EXPECT_TRUE(isProtectedSecret(stored));
    EXPECT_EQ(unprotectSecret(stored), QStringLiteral("geheim"));
    EXPECT_FALSE(readFile(win.settingsPath()).contains("geheim"));

    // The local server is not there: the failure line, the settings stored all the same.
    EXPECT_TRUE(win.log().contains(QStringLiteral("Greška prilikom povezivanja na lokalni database server !")));
    // The log must not carry the password either.
    EXPECT_FALSE(win.log().join('\n').contains(QStringLiteral("geheim")));

    // Read back: the protected value opens again.
    w.Edit11->clear();
    // readSettings fills Edit11 again by opening the stored protected value.
    w.readSettings();
    EXPECT_EQ(w.Edit11->text(), QStringLiteral("geheim"));
}

TEST(SettingsWindow, UnwritableFolderEndsTheStore) {
    Window win;
    // A regular file stands where a folder would have to be, so exeDir under it can never be
    // created and settings.ini cannot be written.
    writeFile(win.env.path() + QStringLiteral("/file"), "x");
    appEnv().exeDir = win.env.path() + QStringLiteral("/file/bin");  // cannot exist
    win.create();
    TZTReplicationForm &w = *win.w;
    w.CheckBox3->setChecked(true);
    w.PageControl1->setCurrentWidget(w.TabSheet3);
    // The line count is taken before the click, so any reconnect attempt, which would log a
    // failure line, shows up as growth.
    const int logLines = win.log().size();

    // guarded catches what the store throws and turns it into exactly one error box. Passing
    // Button34 as the sender means a successful store would have changed the tab.
    zt::guarded([&] { w.Button34Click(w.Button34); });
    ASSERT_EQ(win.prompter.errors.size(), 1);
    EXPECT_EQ(win.prompter.errors[0], QStringLiteral("Unable to write to ") + win.env.path() +
                                          QStringLiteral("/file/bin/settings.ini"));
    EXPECT_TRUE(w.ini_startup);  // the fields were taken before the write
    EXPECT_EQ(QDir(appEnv().autostartDir).entryList(QDir::Files).size(), 0);  // no entry
    EXPECT_EQ(win.log().size(), logLines);                                    // no reconnect
    EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet3);                  // no step 9
}

TEST(SettingsWindow, StartOnLoginEntryIsWrittenAndNeverRemoved) {
    Window win;
    win.create();
    TZTReplicationForm &w = *win.w;
    const QString entry = appEnv().autostartDir + QStringLiteral("/ztreplication.desktop");
    w.Button34Click(nullptr);
    EXPECT_FALSE(QFile::exists(entry));  // option off: nothing written

    w.CheckBox3->setChecked(true);
    w.Button34Click(nullptr);
    ASSERT_TRUE(QFile::exists(entry));
    const QString text = QString::fromUtf8(readFile(entry));
    // The program path is expected in double quotes on the Exec line, ending the line.
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"") + appEnv().exePath + QStringLiteral("\"\n"))) << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("Name=ztreplication\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("Icon=") + appEnv().configDir + QStringLiteral("/ztreplication.png")));
    // The icon file that the entry names must exist in configDir as well.
    EXPECT_TRUE(QFile::exists(appEnv().configDir + QStringLiteral("/ztreplication.png")));

    // A stale entry is replaced whole rather than appended to, so it must start with the header
    // again.
    writeFile(entry, "stale");
    w.Button34Click(nullptr);  // overwritten
    EXPECT_TRUE(readFile(entry).startsWith("[Desktop Entry]"));

    w.CheckBox3->setChecked(false);
    w.Button34Click(nullptr);
    EXPECT_TRUE(QFile::exists(entry));  // turning the option off removes nothing
    // The startup key is written as false; the default true passed to readBool would show if the
    // key were missing.
    EXPECT_FALSE(IniFile(win.settingsPath()).readBool(QStringLiteral("osnovno"), QStringLiteral("startup"), true));
}

TEST(SettingsWindow, LocalDatabasePasswordFromTheUserRegistry) {
    // buildConfig is shared by the whole process, so it is saved here and put back at the end for
    // the tests that follow.
    BuildConfig saved = buildConfig();
    buildConfig().dbPassword = QStringLiteral("default-pw");
    // The PID values are fixed so that each case's expected password holds.
    buildConfig().pidSeed = 0x5A3C;
    buildConfig().pidMultiplier = 0x6D2B;
    buildConfig().pidAddend = 0x1F47;
    buildConfig().ansiCodepage = QStringLiteral("windows-1250");
    // Each case gives a registry file text and the password expected. A value with a non-hex
    // digit, a blank value, a value that decodes to blanks, or the wrong key all fall back to
    // dbPassword. An extra trailing digit in the odd-length case is ignored.
    struct Case { const char *name; QByteArray registry; const char *expected; } cases[] = {
        {"no registry file", "", "default-pw"},
        {"value there", "[Software\\Dravelin\\Tarvonik]\nPID=165A88895A2DCFC9\n", "Lozinka1"},
        {"odd length", "[Software\\Dravelin\\Tarvonik]\nPID=165A88895A2DCFC9F\n", "Lozinka1"},
        {"bad digit", "[Software\\Dravelin\\Tarvonik]\nPID=165A88895A2DCFCX\n", "default-pw"},
        {"blank value", "[Software\\Dravelin\\Tarvonik]\nPID=   \n", "default-pw"},
        {"decodes to blanks", "[Software\\Dravelin\\Tarvonik]\nPID=7A\n", "default-pw"},  // 0x7A ^ 0x5A = ' '
        {"other key", "[Software\\Dravelin]\nPID=165A88895A2DCFC9\n", "default-pw"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Window win;
        // The registry file sits in configDir; an empty text means none is written.
        if (!c.registry.isEmpty()) writeFile(appEnv().configDir + QStringLiteral("/registry"), c.registry);
        win.create();
        // The window's field and the connection parameters must both hold the same password.
        EXPECT_EQ(win.w->localDbPassword, QString::fromUtf8(c.expected));
        EXPECT_EQ(win.w->MyConnection1.params().password, QString::fromUtf8(c.expected));
        // each holder has a buffer of its own, so wiping one wipes the text (a shared
        // buffer would survive in the other holder)
        const QString &a = win.w->localDbPassword, &b = win.w->MyConnection1.params().password;
        // Skipped when the password is empty, since empty strings may share storage and the
        // pointer checks would say nothing.
        if (!a.isEmpty()) {
            EXPECT_NE(a.constData(), b.constData());
            EXPECT_NE(a.constData(), buildConfig().dbPassword.constData());
        }
    }
    buildConfig() = saved;
}

TEST(SettingsWindow, ProtectedPasswordThatCannotBeOpenedIsKeptUntilRetyped) {
    // A value protected with a key this user does not have (another HOME, a lost key).
    QByteArray foreign;
    {
        // The secret is protected inside an environment that is destroyed at the end of the block,
        // so each Window below, with its own environment, cannot open it.
        test::TempAppEnv other;
        foreign = protectSecret(QStringLiteral("proxy-secret")).toLatin1();
    }
    // Each case gives what, if anything, is typed into Edit11, and then either that the foreign
    // text survives the store or what the newly stored value opens to.
    struct Case {
        const char *name;
        const char *typed;  // nullptr: the field is not touched
        bool keptAsStored;
        const char *opensTo;
    } cases[] = {
        {"not typed: the stored text stays", nullptr, true, nullptr},
        {"a new password replaces it", "novo", false, "novo"},
        {"a cleared field clears it", "", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Window win;
        writeFile(win.settingsPath(), "[osnovno]\nspassword=" + foreign + "\nsserver=proxy.lan\nmyport=3307\n");
        win.create();
        TZTReplicationForm &w = *win.w;
        w.readSettings();
        // An unreadable password leaves both the field and Edit11 empty instead of failing the
        // whole read.
        EXPECT_EQ(w.ini_spassword, QString());
        EXPECT_EQ(w.Edit11->text(), QString());
        EXPECT_EQ(w.ini_sserver, QStringLiteral("proxy.lan"));  // the rest is read all the same
        EXPECT_EQ(w.ini_myport, 3307);
        EXPECT_EQ(win.log().last(),
                  QStringLiteral("Lozinka za Socks/Proxy iz settings.ini ne može da se pročita; upišite je ponovo."));
        if (c.typed) {
            w.Edit11->setText(QString::fromUtf8(c.typed));
            // setText does not emit textEdited, so the signal is sent by hand to stand for the
            // user's typing.
            emit w.Edit11->textEdited(w.Edit11->text());  // as the user's typing does
        }
        w.Button34Click(nullptr);
        const QString stored = IniFile(win.settingsPath()).readString("osnovno", "spassword", QString());
        if (c.keptAsStored) {
            // Left untouched, the foreign text is written back unchanged.
            EXPECT_EQ(stored, QString::fromLatin1(foreign));
        } else {
            // Otherwise the stored value must open to what was typed, the empty text included.
            EXPECT_EQ(unprotectSecret(stored), QString::fromUtf8(c.opensTo));
        }
        w.readSettings();  // read again at the next show: still no crash, still kept
        if (c.keptAsStored) {
            // spasswordUnopened keeps the foreign text across repeated reads, so a later store can
            // still write it back.
            EXPECT_EQ(w.spasswordUnopened, QString::fromLatin1(foreign));
        }
    }
}
