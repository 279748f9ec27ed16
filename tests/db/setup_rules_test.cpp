// Choosing a database: company name, rule rebuild, the rule grids and their buttons.
#include "core/guard.h"
#include "core/secret.h"
#include "setup/dataset.h"
#include "setup/form_navigator.h"
#include "setup_fixture.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QDateEdit>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

using namespace setuptest;

namespace {
// Each test starts logged in, against a catalog that holds account 4711 with database id 55, and
// with kDb already chosen, so the rules have been rebuilt once.
struct Rules : SetupDb {
    void SetUp() override {
        SetupDb::SetUp();
        createCatalog();
        // Account row; the rule rows built later carry replicationid '4711' and databaseid 55 in
        // their key.
        admin->exec("insert into ztreplication.tbl_basic values ('4711', 'geheim', 55)");
        // radi runs the login. If it fails, the assert ends SetUp and prints the log.
        form->radi();
        ASSERT_TRUE(form->logedin) << log().toStdString();
        choose(kDb);
    }
    // Selects db and calls the change handler directly. The log is cleared first, so a test sees
    // only the lines of this choice.
    void choose(const QString &db) {
        const int i = form->ComboBox1->findText(db);
        // A failing ASSERT here returns from choose only; the calling test keeps running.
        ASSERT_GE(i, 0) << db.toStdString();
        form->ComboBox1->setCurrentIndex(i);
        form->Memo1->clear();
        form->ComboBox1Change(form->ComboBox1);
    }
    // Only sets the boxes; the rules change at the next choose.
    void tickAll(bool on) {
        for (QCheckBox *b : form->categoryBoxes()) b->setChecked(on);
    }
    // the rule of kDb with sendrcv `dir` for `table` as "dotable/uslov"
    QString rule(const QString &table, int dir) {
        zt::DbResult r = admin->query("select concat(dotable,'/',ifnull(uslov,'NULL')) from ztreplication.tbl_tables "
                                      "where mydatabase=? and binary mytable=? and sendrcv=?", {kDb, table, dir});
        // Returns "none" when kDb has no rule for that table and direction.
        return r.empty() ? QString("none") : r.text(0, 0);
    }
};
}  // namespace

TEST_F(Rules, RebuildOffersKeyedTablesAndLeavesOutTheRest) {
    // The company name is followed by the year taken from the database name.
    EXPECT_EQ(form->Edit8->text(), "Probna firma d.o.o. - 2024");
    EXPECT_TRUE(form->button1->isEnabled());
    EXPECT_FALSE(form->button2->isEnabled());
    EXPECT_TRUE(form->Edit6->text().isEmpty() && form->Edit4->text().isEmpty() && form->Edit3->text().isEmpty());
    // categories clear by default: blg% and os% (but ostanal) are out
    EXPECT_EQ(ruleTables(), QStringList({"Kupci", "artikli", "objekti", "ostanal", "posao"}));
    // A fresh rule is ticked and has an empty condition and an empty ztliveid, because Edit4 is
    // empty.
    EXPECT_EQ(rules("binary mytable='artikli'"), QStringList({"artikli/1/1//", "artikli/2/1//"}));
    EXPECT_EQ(log().split('\n'),
              QStringList({QString::fromUtf8("Brisanje nepostojećih tabela ..."),
                           "Kreiranje tabele za izbor tabela sinhronizacije ...",
                           QString::fromUtf8("Kreiranje tabele za izbor tabela sinhronizacije završeno.")}));
    // Both grids hold five rows, one per table with rules.
    EXPECT_EQ(form->MyTblSalji->recordCount(), 5);
    EXPECT_EQ(form->MyTblPrimi->recordCount(), 5);
    form->MyTblPrimi->first();
    EXPECT_EQ(form->MyTblPrimi->fieldText("sendrcv"), "2");
    EXPECT_EQ(form->cxGrid1->model()->headerData(1, Qt::Horizontal).toString(), "SYN");

    // With every category on and kDb chosen again, blg_kasa and osnovna get rules, while tables
    // such as ostdokum still stay out.
    tickAll(true);
    choose(kDb);
    EXPECT_EQ(ruleTables(), QStringList({"Kupci", "artikli", "blg_kasa", "objekti", "osnovna", "ostanal", "posao"}));
}

TEST_F(Rules, RebuildKeepsUserStateAndMendsWhatChanged) {
    // The key of the rows built in SetUp: empty ztliveid, account 4711, database id 55 and kDb.
    const QString key = "ztliveid='' and replicationid='4711' and databaseid=55 and mydatabase='" + kDb + "'";
    admin->exec("update ztreplication.tbl_tables set dotable=0, uslov='#id>5' where " + key +
                " and mytable in ('artikli','ostanal','posao') and sendrcv=1");
    // a rule whose name differs from the table only in case, and rules of tables never offered
    admin->exec("delete from ztreplication.tbl_tables where mytable='Kupci'");
    // kupci differs from the table Kupci only in case; nestalo names no table at all.
    for (const char *t : {"kupci", "nestalo"})
        admin->exec(QString("insert into ztreplication.tbl_tables values ('', '4711', 55, ?, '%1', 1, 0, 'x')").arg(t), {kDb});
    // With its primary key gone, ostanal is expected to lose its rules.
    admin->exec("alter table " + kDb + ".ostanal drop primary key");

    choose(kDb);
    EXPECT_EQ(rule("artikli", 1), "0/#id>5");   // cleared tick and condition survive
    EXPECT_EQ(rule("artikli", 2), "1/");
    EXPECT_EQ(rule("posao", 1), "1/");          // pos_% matches posao: deleted, then offered afresh
    EXPECT_EQ(rule("ostanal", 1), "none");      // lost its primary key
    EXPECT_EQ(rule("kupci", 1), "none");        // vanished (case-sensitive), created under the table's own name
    EXPECT_EQ(rule("Kupci", 1), "1/");
    EXPECT_EQ(rule("nestalo", 1), "none");

    // a category switched off drops its rules; switched on they come back ticked, without condition
    form->cxOS->setChecked(true);
    choose(kDb);
    admin->exec("update ztreplication.tbl_tables set dotable=0, uslov='#id<3' where mytable='osnovna'");
    form->cxOS->setChecked(false);
    choose(kDb);
    EXPECT_EQ(rule("osnovna", 1), "none");
    form->cxOS->setChecked(true);
    choose(kDb);
    EXPECT_EQ(rule("osnovna", 1), "1/");
}

TEST_F(Rules, ChoiceWithoutIdOrWithoutEntryLeavesRulesAlone) {
    const QStringList before = rules();
    // With the database id field empty, choosing kDb must leave the rules untouched.
    form->Edit7->clear();
    choose(kDb);
    EXPECT_EQ(rules(), before);
    // The send grid's dataset stays closed.
    EXPECT_FALSE(form->MyTblSalji->active());
    EXPECT_TRUE(log().contains("Database ID"));
    // The company name is still shown without a database id.
    EXPECT_EQ(form->Edit8->text(), "Probna firma d.o.o. - 2024");

    form->Memo1->clear();
    form->Edit7->setText("55");
    // A name that is not in the list makes the handler log nothing.
    form->ComboBox1->setEditText("nije_u_listi");
    form->ComboBox1Change(form->ComboBox1);
    EXPECT_TRUE(log().isEmpty());
}

TEST_F(Rules, CompanyNameOfAHostedSiteAndAFailingLookup) {
    // Hosted mode is set, and the drop-down refills the list so that kHostedDb can be found.
    form->ini_jestenaztlive = true;
    form->ComboBox1DropDown(form->ComboBox1);
    choose(kHostedDb);
    EXPECT_EQ(form->Edit8->text(), "Hostovana firma - 2024");
    // Without its company table the lookup leaves the name empty.
    admin->exec("drop table zzopp.matpod");
    choose(kHostedDb);
    EXPECT_TRUE(form->Edit8->text().isEmpty());
    // The table is restored because zzopp survives TearDown and later tests read it.
    admin->exec("create table zzopp.matpod (sifra int primary key, naziv varchar(60))");
    admin->exec("insert into zzopp.matpod values (962, 'Hostovana firma')");
}

TEST_F(Rules, OpeningTheListOffersShorterNames) {
    form->ComboBox1->setCurrentIndex(form->ComboBox1->findText(kDb));
    QKeyEvent f4(QEvent::KeyPress, Qt::Key_F4, Qt::NoModifier);
    QCoreApplication::sendEvent(form->ComboBox1, &f4);  // the list is refilled before it opens
    form->ComboBox1->hidePopup();
    // Refilling keeps kDb as the current text.
    EXPECT_EQ(form->ComboBox1->currentText(), kDb);
    EXPECT_GE(form->ComboBox1->findText("opp0"), 0);
    EXPECT_GE(form->ComboBox1->findText("opp0961"), 0);
    // Outside hosted mode the hosted database is not offered, and neither is opp itself.
    EXPECT_LT(form->ComboBox1->findText(kHostedDb), 0);
    EXPECT_LT(form->ComboBox1->findText("opp"), 0);
}

TEST_F(Rules, BeforePostMovesTheRowToTheNewRuleKey) {
    form->Edit4->setText("777");  // the DOVozo ID typed after the rules were built
    ZtDataSet *ds = form->MyTblSalji;
    ds->first();
    const QString table = ds->fieldText("mytable");
    // The post stores the row by its old key (empty ztliveid) and moves it to 777. It does not
    // insert a copy.
    ds->setFieldValue("uslov", "#id>1");
    ds->post();
    zt::DbResult r = admin->query("select ztliveid, uslov from ztreplication.tbl_tables where mydatabase=? "
                                  "and binary mytable=? and sendrcv=1", {kDb, table});
    ASSERT_EQ(r.rowCount(), 1);  // updated by its old key, not copied
    EXPECT_EQ(r.text(0, 0), "777");
    EXPECT_EQ(r.text(0, 1), "#id>1");

    // a database id that is not a number refuses the store
    form->Edit7->setText("x5");
    ds->next();
    ds->setFieldValue("dotable", 0);
    // The post throws and leaves the dataset in Edit state; cancel then drops the change.
    EXPECT_THROW(ds->post(), zt::Failure);
    EXPECT_EQ(ds->state(), ZtDataSet::State::Edit);
    ds->cancel();
    // The valid id is restored for the steps that follow.
    form->Edit7->setText("55");

    // a row inserted through the navigator gets the rule key from the fields
    ds->insert();
    ds->setFieldValue("mytable", "rucno");
    form->cxGrid1Nav->run(ZtDbNavigator::Post);
    // The new send row gets ztliveid 777 from Edit4, dotable 0 and a NULL condition.
    EXPECT_EQ(rules("mytable='rucno'"), QStringList({"rucno/1/0/NULL/777"}));
    // Deleting through the navigator removes the row from the catalog.
    form->cxGrid1Nav->run(ZtDbNavigator::Delete);
    EXPECT_TRUE(rules("mytable='rucno'").isEmpty());
}

TEST_F(Rules, GridEditIsStoredWhenTheRowIsLeft) {
    QAbstractItemModel *m = form->cxGrid1->model();
    form->cxGrid1->setCurrentIndex(m->index(0, 0));
    const QString table = m->data(m->index(0, 0)).toString();
    // Column 1 holds the tick and column 2 the condition.
    ASSERT_TRUE(m->setData(m->index(0, 1), Qt::Unchecked, Qt::CheckStateRole));
    ASSERT_TRUE(m->setData(m->index(0, 2), "#id<>0", Qt::EditRole));
    EXPECT_EQ(rule(table, 1), "1/");  // still being edited
    // Moving to another row stores the edited one.
    form->cxGrid1->setCurrentIndex(m->index(1, 0));
    EXPECT_EQ(rule(table, 1), "0/#id<>0");
    EXPECT_EQ(form->MyTblSalji->recNo(), 1);

    // a store that fails keeps the grid on the edited row and shows the error
    ASSERT_TRUE(m->setData(m->index(1, 1), Qt::Unchecked, Qt::CheckStateRole));
    // A database id that is not a number makes the next store fail.
    form->Edit7->setText("abc");
    form->cxGrid1->setCurrentIndex(m->index(2, 0));
    // The error goes through the prompter, and both the dataset and the grid stay on row 1.
    EXPECT_EQ(prompts.errors, QStringList({"Neispravan Database ID: 'abc' !"}));
    EXPECT_EQ(form->MyTblSalji->recNo(), 1);
    EXPECT_EQ(form->cxGrid1->currentIndex().row(), 1);
    // Cancel brings back the stored tick of row 1.
    form->cxGrid1Nav->run(ZtDbNavigator::Cancel);
    EXPECT_EQ(m->data(m->index(1, 1), Qt::CheckStateRole).toInt(), int(Qt::Checked));
}

TEST_F(Rules, SelectAllAndClearAllAskFirst) {
    // Answers no, so nothing may change.
    prompts.answers = {false};
    form->Button8Click(form->Button8);
    EXPECT_EQ(prompts.questions.last(), QString::fromUtf8("Potvrdite brisanje svih tabela za sinhronizaciju ?"));
    EXPECT_EQ(prompts.questionTitles.last(), form->windowTitle());
    EXPECT_TRUE(rules("sendrcv=1 and dotable=0").isEmpty());

    prompts.answers = {true};
    form->Button8Click(form->Button8);
    // Every send rule is unticked while the receive rules keep their ticks, and the dataset is
    // back on its first record.
    EXPECT_EQ(rules("sendrcv=1 and dotable=0").size(), 5);   // ticks cleared, no row deleted
    EXPECT_EQ(rules("sendrcv=2 and dotable=1").size(), 5);
    EXPECT_EQ(form->MyTblSalji->recNo(), 0);

    // Two yes answers are queued for the two clicks that follow.
    prompts.answers = {true, true};
    form->Button41Click(form->Button41);
    form->Button5Click(form->Button5);
    EXPECT_EQ(prompts.questions.last(), "Potvrdite izbor svih tabela za sinhronizaciju ?");
    // After both clicks, the five send rules are ticked and no receive rule is.
    EXPECT_EQ(rules("dotable=1").size(), 5);
    EXPECT_EQ(rules("sendrcv=1 and dotable=1").size(), 5);
}

TEST_F(Rules, NaknadnoTabListsObjectsAndStoresTheChoiceAtOnce) {
    form->PageControl1->setCurrentWidget(form->TabSheet3);
    // Showing the third tab sets its date picker to today.
    EXPECT_EQ(form->DateTimePicker1->date(), QDate::currentDate());
    form->PageControl1->setCurrentWidget(form->TabSheet4);  // the handler runs through the signal
    EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join('\n').toStdString();
    // The fourth tab copies the database and company name and switches the window's connection to
    // kDb.
    EXPECT_EQ(form->Edit13->text(), kDb);
    EXPECT_EQ(form->Edit15->text(), form->Edit8->text());
    EXPECT_EQ(form->MyConnection1.currentDatabase(), kDb);
    QAbstractItemModel *m = form->cxGrid3->model();
    ASSERT_EQ(m->rowCount(), 2);
    // Codes are shown zero-padded (7 as "007", 5 as "05") and names in upper case.
    EXPECT_EQ(m->data(m->index(0, 0)).toString(), "007");
    EXPECT_EQ(m->data(m->index(0, 1)).toString(), "MAGACIN");
    EXPECT_EQ(m->data(m->index(0, 2)).toString(), "05");
    // The second object (sifra 12) starts unticked. Ticking it writes izabrano=1 to
    // tmpnaknadnoobjekti at once, and the query below checks this.
    EXPECT_EQ(m->data(m->index(1, 3), Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    ASSERT_TRUE(m->setData(m->index(1, 3), Qt::Checked, Qt::CheckStateRole));
    zt::DbResult r = form->MyConnection1.query("select sifra from tmpnaknadnoobjekti where izabrano=1");
    ASSERT_EQ(r.rowCount(), 1);
    EXPECT_EQ(r.text(0, 0), "12");

    // The button only shows a message, which is used both as the text and as the title.
    form->Button13Click(form->Button13);
    EXPECT_EQ(prompts.informed, QStringList({"Ova funkcija je ukinuta !"}));
    EXPECT_EQ(prompts.informedTitles, QStringList({"Ova funkcija je ukinuta !"}));
}
