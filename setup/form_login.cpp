// The login's window side (its database work is in setup/login.h); the setup
// subsystem's handlers are connected here.
#include "core/guard.h"
#include "app/mainunit.h"
#include "app/ui_widgets.h"
#include "setup/dataset.h"
#include "setup/form_navigator.h"
#include "setup/login.h"
#include "setup/rules.h"
#include "setup/startstop.h"

#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

namespace {

// Runs a handler right before the choice list opens (mouse on the arrow, F4,
// Alt+Up/Down), so the list is refilled first.
class DropDownWatcher : public QObject {
public:
    // The filter is a child of the combo box, so it is deleted with it. Installing it makes
    // eventFilter see every event of the box.
    DropDownWatcher(QComboBox *box, std::function<void()> handler)
        : QObject(box), handler_(std::move(handler)) {
        box->installEventFilter(this);
    }
    // Any mouse press on the box counts, not only one on the arrow. Returning false lets the event
    // go on to the box, so the list opens after the handler has refilled it.
    bool eventFilter(QObject *, QEvent *event) override {
        bool opens = event->type() == QEvent::MouseButtonPress;
        if (event->type() == QEvent::KeyPress) {
            auto *k = static_cast<QKeyEvent *>(event);
            opens = k->key() == Qt::Key_F4 ||
                    ((k->key() == Qt::Key_Down || k->key() == Qt::Key_Up) && (k->modifiers() & Qt::AltModifier));
        }
        if (opens) handler_();
        return false;
    }
private:
    std::function<void()> handler_;
};

}  // namespace

void TZTReplicationForm::wireSetup() {
    // Builds a slot that calls the given member with the given sender inside zt::guarded. The
    // member and the sender are captured by value, so each connection keeps its own pair.
    auto handler = [this](void (TZTReplicationForm::*method)(QObject *), QObject *sender) {
        return [this, method, sender] { zt::guarded([this, method, sender] { (this->*method)(sender); }); };
    };
    connect(button3, &QToolButton::clicked, this, handler(&TZTReplicationForm::button3Click, button3));
    // activated is emitted only on a user's choice, not on setCurrentIndex, which is why radi
    // calls ComboBox1Change itself.
    connect(ComboBox1, &QComboBox::activated, this, handler(&TZTReplicationForm::ComboBox1Change, ComboBox1));
    // No pointer to the watcher is kept; the combo box owns it.
    new DropDownWatcher(ComboBox1, handler(&TZTReplicationForm::ComboBox1DropDown, ComboBox1));
    connect(ListBox1, &QListWidget::itemClicked, this, handler(&TZTReplicationForm::ListBox1Click, ListBox1));
    connect(Button5, &QPushButton::clicked, this, handler(&TZTReplicationForm::Button5Click, Button5));
    connect(Button6, &QPushButton::clicked, this, handler(&TZTReplicationForm::Button6Click, Button6));
    connect(Button8, &QPushButton::clicked, this, handler(&TZTReplicationForm::Button8Click, Button8));
    connect(Button41, &QPushButton::clicked, this, handler(&TZTReplicationForm::Button41Click, Button41));
    connect(Button13, &QPushButton::clicked, this, handler(&TZTReplicationForm::Button13Click, Button13));
    connect(PageControl1, &QTabWidget::currentChanged, this,
            handler(&TZTReplicationForm::PageControl1Change, PageControl1));

    // The two rule grids and the grid of the "Naknadno slanje" tab.
    const QList<ZtDataSet::Column> ruleColumns{
        {QStringLiteral("mytable"), QStringLiteral("Tabela")},
        {QStringLiteral("dotable"), QStringLiteral("SYN"), true},
        {QStringLiteral("uslov"), QStringLiteral("Uslov")},
    };
    // The key of the catalog rows is given explicitly, so the data sets do not detect one. Posting
    // an edited rule updates the row found by these values as they were read.
    const QStringList ruleKey{QStringLiteral("ztliveid"), QStringLiteral("replicationid"),
                              QStringLiteral("databaseid"), QStringLiteral("mydatabase"),
                              QStringLiteral("mytable"), QStringLiteral("sendrcv")};
    MyTblSalji = new ZtDataSet(MyConnection1, this);
    MyTblSalji->setObjectName(QStringLiteral("MyTblSalji"));
    MyTblPrimi = new ZtDataSet(MyConnection1, this);
    MyTblPrimi->setObjectName(QStringLiteral("MyTblPrimi"));
    // Both rule grids store into the same catalog table with the same key and columns; they differ
    // in their before-post hooks.
    for (ZtDataSet *ds : {MyTblSalji, MyTblPrimi}) {
        ds->setUpdateTable(QStringLiteral("ztreplication.tbl_tables"));
        ds->setKeyFields(ruleKey);
        ds->setColumns(ruleColumns);
    }
    MyTblSalji->beforePost = [this](ZtDataSet *ds) { MyTblSaljiBeforePost(ds); };
    MyTblPrimi->beforePost = [this](ZtDataSet *ds) { MyTblPrimiBeforePost(ds); };
    cxGrid1Nav = new ZtDbNavigator(MyTblSalji, cxGrid1, cxGrid1Navigator);
    cxGrid2Nav = new ZtDbNavigator(MyTblPrimi, cxGrid2, cxGrid2Navigator);

    MyNaknadno = new ZtDataSet(MyConnection1, this);
    MyNaknadno->setObjectName(QStringLiteral("MyNaknadno"));
    MyNaknadno->setUpdateTable(QStringLiteral("tmpnaknadnoobjekti"));
    // sifra shows zero-padded to 3 digits (7 as "007") and sifobj to 2. naziv shows in capitals.
    // izabrano is a check box whose change is stored at once.
    MyNaknadno->setColumns({
        {QStringLiteral("sifra"), QStringLiteral("Sifra"), false, 3},
        {QStringLiteral("naziv"), QStringLiteral("Naziv objekta"), false, 0, true},
        {QStringLiteral("sifobj"), QStringLiteral("Tip"), false, 2},
        {QStringLiteral("izabrano"), QStringLiteral("Izbor"), true, 0, false, true},
    });
    // This grid is bound to the model directly, without a navigator.
    cxGrid3->setModel(MyNaknadno);
    cxGrid3->setSelectionBehavior(QAbstractItemView::SelectRows);
    wireStartStop();
}

// Returns an item's text only when the typed text matches an item exactly, including case;
// otherwise it returns an empty string.
QString TZTReplicationForm::mychosendatabase() const {
    const int i = ComboBox1->findText(ComboBox1->currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    return i < 0 ? QString() : ComboBox1->itemText(i);
}

QString TZTReplicationForm::mydatabasechoiceproblem() const {
    return zt::setup::chosenDatabaseProblem(ComboBox1->currentText(), mychosendatabase());
}

// The result of radi is not used here; its failures reach the user through mylog.
void TZTReplicationForm::button3Click(QObject *) {
    Memo1->clear();
    radi();
}

// When already logged in, it only refreshes the list. Otherwise the order is: open the connection,
// session statements, data folder, catalog, database choices, stored account, then the account and
// database id are stored.
zt::ActionResult TZTReplicationForm::radi() {
    if (logedin) {
        myrefreshlist();
        return zt::ActionResult::done();
    }
    Memo1->clear();
    mylog(QStringLiteral("Povezujem se na lokalni database server ..."));
    if (!MyConnection1.ensureOpen()) {
        const QString line = QStringLiteral("Greška prilikom povezivanja na lokalni database server !");
        mylog(line);
        return zt::ActionResult::failed(line);
    }
    mylog(QStringLiteral("Veza uspostavljena."));
    runSessionStatements();

    if (const auto folder = zt::setup::readDataFolder(myaction())) Edit5->setText(*folder);
    zt::setup::ensureCatalog(myaction());

    ComboBox1->clear();
    ComboBox1->addItems(zt::setup::offeredDatabases(MyConnection1, ini_jestenaztlive, zt::setup::kLoginListMinLength));
    if (ComboBox1->count() > 0) ComboBox1->setCurrentIndex(0);

    QString unopenedPass;  // stored, but this user's key cannot open it
    // The stored account is read only when the user has not typed one, so typed values are not
    // overwritten.
    if (const auto account = mytypedaccount ? std::nullopt : zt::setup::readStoredAccount(MyConnection1)) {
        Edit1->setText(account->replicationId);
        // A password this user's key cannot open counts as unknown: the typed field
        // goes on and is stored anew; with nothing typed the stored text stays.
        if (account->unopenedPass.isEmpty()) {
            Edit2->setText(account->replicationPass);
        } else {
            unopenedPass = account->unopenedPass;
            mylog(QStringLiteral("Sačuvana lozinka za Replication ID ne može da se pročita; upišite je ponovo."));
        }
    }
    // The ID may come from storage or from typing; without one, the login stops before anything is
    // stored.
    if (Edit1->text().trimmed().isEmpty()) {
        const QString line = QStringLiteral("Unesite vaš ReplicationID i lozinku !");
        mylog(line);
        return zt::ActionResult::failed(line);
    }

    // built now: the account fields above are the ones stored
    const auto id = zt::setup::storeAccountAndDatabaseId(myaction(), unopenedPass);
    // On failure the login state and buttons stay as they were, so the login can be tried again.
    if (!id) return id.result;
    // tmpdatabaseid is set only when a new database id was created.
    if (id.created) tmpdatabaseid = qint32(id.id);
    Edit7->setText(QString::number(id.id));

    button3->setEnabled(false);
    but4->setEnabled(true);
    logedin = true;
    // Called directly because setCurrentIndex above does not emit activated.
    ComboBox1Change(ComboBox1);
    myrefreshlist();
    return zt::ActionResult::done();
}

void TZTReplicationForm::myrefreshlist() {
    ListBox1->clear();
    // When no list is returned, the list box stays empty and ListBox1Click is not called.
    const auto running = zt::setup::runningDatabases(MyConnection1);
    if (!running) return;
    ListBox1->addItems(*running);
    // The last entry is selected and ListBox1Click is called directly, since setCurrentRow does
    // not emit itemClicked.
    if (ListBox1->count() > 0) ListBox1->setCurrentRow(ListBox1->count() - 1);
    ListBox1Click(ListBox1);
}
