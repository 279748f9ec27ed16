// Settings file, "OK / Upisi", "Proveri vezu", start on login and the local
// database password.
#include "app/mainunit.h"

#include "core/appenv.h"
#include "app/autostart.h"
#include "core/buildconfig.h"
#include "core/guard.h"
#include "app/pidcode.h"
#include "core/secret.h"
#include "app/ui_widgets.h"
#include "app/userregistry.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <climits>

namespace {

const QString kSection = QStringLiteral("osnovno");
const QString kPidKey = QStringLiteral("Software\\Dravelin\\Tarvonik\\");

// The category keys, in the order of categoryBoxes().
const char *const kCategoryKeys[] = {"cxBlagajna", "cxServis", "cxFinIzv", "cxHMS",     "cxJPLD", "cxLD",
                                     "cxOS",       "cxPUK",    "cxRFZO",   "cxSitInv",  "cxSRPS"};

QString key(const char *name) { return QLatin1String(name); }

// A radio button set the way the settings expect: checking one unchecks the others
// of its group, unchecking leaves the others alone (so all three may end unchecked).
void setRadio(QButtonGroup *group, QRadioButton *button, bool on) {
    group->setExclusive(false);
    if (on) {
        for (QAbstractButton *b : group->buttons()) b->setChecked(b == button);
    } else {
        button->setChecked(false);
    }
    group->setExclusive(true);
}

}  // namespace

void TZTReplicationForm::mysetcycleinterval(qint32 minutes) {
    // A timer holds at most INT_MAX ms (about 24 days); a larger period waits that long.
    const qint64 ms = std::clamp<qint64>(qint64(minutes) * 60000, 0, INT_MAX);
    if (Timer2->interval() != int(ms)) Timer2->setInterval(int(ms));
}

void TZTReplicationForm::readSettings() {
    const zt::IniFile &f = fajl;
    auto readBool = [&](const char *name) { return f.readBool(kSection, key(name), false); };
    auto readText = [&](const char *name) { return f.readString(kSection, key(name), QString()); };

    ini_periodsync = f.readInteger(kSection, key("periodsync"), 15);
    if (ini_periodsync < 30) ini_periodsync = 30;
    mysetcycleinterval(ini_periodsync);

    ini_autodial = readBool("autodial");
    ini_nosocksproxy = f.readBool(kSection, key("nosocksproxy"), true);
    ini_usesocks = readBool("usesocks");
    ini_useproxy = readBool("useproxy");
    ini_useauth = readBool("useauth");
    ini_socksver4 = readBool("socksver4");
    ini_socksver4A = readBool("socksver4A");
    ini_socksver5 = readBool("socksver5");
    ini_sserver = readText("sserver");
    ini_sport = readText("sport");
    ini_susername = readText("susername");
    const QString storedPassword = readText("spassword");
    if (const auto plain = zt::tryUnprotectSecret(storedPassword)) {
        ini_spassword = *plain;
        spasswordUnopened.clear();
    } else {
        // The key is gone or the value damaged: go on without the password rather
        // than stop the whole start, and keep the stored text until a new one is typed.
        ini_spassword.clear();
        spasswordUnopened = storedPassword;
        mylog(QStringLiteral("Lozinka za Socks/Proxy iz settings.ini ne može da se pročita; upišite je ponovo."));
    }
    ini_startup = readBool("startup");
    ini_nemadinamicke = readBool("nemadinamicke");
    ini_nemaatributa = readBool("nemaatributa");
    ini_jestenaztlive = readBool("jestenaztlive");
    ini_myport = f.readInteger(kSection, key("myport"), 3306);
    // Not in the window: set in the file by whoever wants other than 3.
    ini_notifyfailures =
        std::clamp(f.readInteger(kSection, key("notifyfailures"), zt::sync::kDefaultNotifyFailures), 1, 1000);

    const QList<QCheckBox *> boxes = categoryBoxes();
    for (int i = 0; i < boxes.size(); ++i) boxes[i]->setChecked(readBool(kCategoryKeys[i]));

    SpinEdit1->setValue(ini_periodsync);  // the box clamps to 30..1440; the field keeps the value
    CheckBox1->setChecked(ini_autodial);
    CheckBox3->setChecked(ini_startup);
    CheckBox5->setChecked(ini_nemadinamicke);
    CheckBox6->setChecked(ini_nemaatributa);
    setRadio(connectionKindGroup, RadioButton1, ini_nosocksproxy);
    setRadio(connectionKindGroup, RadioButton2, ini_usesocks);
    if (ini_socksver4) RadioGroup1->setItemIndex(0);
    if (ini_socksver4A) RadioGroup1->setItemIndex(1);
    if (ini_socksver5) RadioGroup1->setItemIndex(2);
    setRadio(connectionKindGroup, RadioButton3, ini_useproxy);
    CheckBox2->setChecked(ini_useauth);
    Edit9->setText(ini_sserver);
    Edit10->setText(ini_sport);
    Edit12->setText(ini_susername);
    Edit11->setText(ini_spassword);
    Edit14->setText(QString::number(ini_myport));
}

void TZTReplicationForm::mysavesettings() {
    const QString path = QFileInfo(fajl.path()).absoluteFilePath();
    auto fail = [&] { throw zt::Failure(QStringLiteral("Unable to write to %1").arg(path)); };
    auto putBool = [&](const char *name, bool v) {
        if (!fajl.writeBool(kSection, key(name), v)) fail();
    };
    auto putText = [&](const char *name, const QString &v) {
        if (!fajl.writeString(kSection, key(name), v)) fail();
    };
    auto putInt = [&](const char *name, qint32 v) {
        if (!fajl.writeInteger(kSection, key(name), v)) fail();
    };

    putInt("periodsync", ini_periodsync);
    putBool("autodial", ini_autodial);
    putBool("startup", ini_startup);
    putBool("nosocksproxy", ini_nosocksproxy);
    putBool("usesocks", ini_usesocks);
    putBool("useproxy", ini_useproxy);
    putBool("useauth", ini_useauth);
    putBool("socksver4", ini_socksver4);
    putBool("socksver4A", ini_socksver4A);
    putBool("socksver5", ini_socksver5);
    putText("sserver", ini_sserver);
    putText("sport", ini_sport);
    putText("susername", ini_susername);
    // An empty password has nothing to hide and stays empty in the file; one that
    // could not be opened stays as it was until the user types a new one.
    if (!spasswordUnopened.isEmpty())
        putText("spassword", spasswordUnopened);
    else
        putText("spassword", ini_spassword.isEmpty() ? QString() : zt::protectSecret(ini_spassword));
    putBool("nemadinamicke", ini_nemadinamicke);
    putBool("nemaatributa", ini_nemaatributa);
    const QList<QCheckBox *> boxes = categoryBoxes();
    for (int i = 0; i < boxes.size(); ++i) putBool(kCategoryKeys[i], boxes[i]->isChecked());
    putInt("myport", ini_myport);
}

void TZTReplicationForm::mystoresettings() {
    ini_periodsync = zt::parseProfileInt(SpinEdit1->cleanText()).value_or(30);
    mysetcycleinterval(ini_periodsync);

    ini_autodial = CheckBox1->isChecked();
    ini_startup = CheckBox3->isChecked();
    ini_nemadinamicke = CheckBox5->isChecked();
    ini_nemaatributa = CheckBox6->isChecked();

    ini_nosocksproxy = RadioButton1->isChecked();
    ini_usesocks = RadioButton2->isChecked();
    const int version = RadioGroup1->itemIndex();
    ini_socksver4 = version == 0;
    ini_socksver4A = version == 1;
    ini_socksver5 = version == 2;
    ini_useproxy = RadioButton3->isChecked();
    ini_useauth = CheckBox2->isChecked();

    ini_sserver = Edit9->text();
    ini_sport = Edit10->text();
    ini_susername = Edit12->text();
    ini_spassword = Edit11->text();

    ini_myport = zt::parseProfileInt(Edit14->text()).value_or(3306);

    mysavesettings();  // a key that cannot be written ends the action here

    if (ini_startup) mycreateshortcut();

    MyConnection1.close();
    auto &p = MyConnection1.params();
    p.host = QStringLiteral("127.0.0.1");
    p.port = unsigned(ini_myport);
    p.database = QStringLiteral("opp");
    p.databaseOptional = true;
    if (!MyConnection1.open()) mylog(QStringLiteral("Greška prilikom povezivanja na lokalni database server !"));
    if (MyConnection1.isOpen()) {
        mylog(QStringLiteral("Uspešno povezivanje na server: ") + QStringLiteral("127.0.0.1") +
              QStringLiteral(", port: ") + QString::number(ini_myport));
        runSessionStatements();
    }
}

void TZTReplicationForm::Button34Click(QObject *sender) {
    mystoresettings();
    if (sender) {
        mycheckconnection(false, false);
        PageControl1->setCurrentWidget(TabSheet1);
    }
}

void TZTReplicationForm::Button4Click(QObject *) {
    zt::ActionScope scope(actionMark, QStringLiteral("provera veze"), [this](const QString &l) { mylog(l); });
    if (!scope) return;
    mystoresettings();
    mycheckconnection(true, true);
}

int TZTReplicationForm::mycreateshortcut() {
    const zt::AppEnv &env = zt::appEnv();
    zt::AutostartEntry entry{env.autostartDir, env.exePath, env.title, QString()};
    // A desktop entry names its icon by an image file: keep the window's icon beside
    // our other per-user files. Without it the entry is still written.
    const QString icon = env.configDir + QLatin1Char('/') + env.title + QStringLiteral(".png");
    if (QDir().mkpath(env.configDir) && windowIcon().pixmap(64, 64).save(icon, "PNG")) entry.iconPath = icon;
    return zt::writeAutostartEntry(entry);
}

QString TZTReplicationForm::mydecodepid(const QString &text, quint16 seed) {
    const zt::BuildConfig &c = zt::buildConfig();
    return zt::decodePid(text, seed, c.pidMultiplier, c.pidAddend);
}

void TZTReplicationForm::mydbpassword(QString &password, const QString &defaultPassword) {
    password = zt::secretCopy(defaultPassword);
    const zt::UserRegistry registry(zt::UserRegistry::defaultPath());
    if (!registry.keyExists(kPidKey)) return;
    const QString stored = registry.readString(kPidKey, QStringLiteral("PID")).value_or(QString());
    if (stored.trimmed().isEmpty()) return;
    password = mydecodepid(stored, zt::buildConfig().pidSeed);
    if (password.trimmed().isEmpty()) password = zt::secretCopy(defaultPassword);
}

void TZTReplicationForm::wireSettings() {
    // Typing in the password field (even clearing it) replaces a stored password
    // that could not be opened.
    connect(Edit11, &QLineEdit::textEdited, this, [this] { spasswordUnopened.clear(); });
    connect(Button34, &QPushButton::clicked, this, [this] { zt::guarded([this] { Button34Click(Button34); }); });
    connect(Button4, &QPushButton::clicked, this, [this] { zt::guarded([this] { Button4Click(Button4); }); });
}
