// Choosing a database (the rule rebuild is in setup/rule_rebuild.h); the rule grids' buttons.
#include "core/guard.h"
#include "app/mainunit.h"
#include "setup/dataset.h"
#include "setup/rule_rebuild.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>

using zt::setup::RuleKey;

namespace {

// Writes value into dotable on every row, posting each row in turn, and leaves the cursor on the
// first row. An inactive data set is left untouched.
void setEveryDotable(ZtDataSet *ds, int value) {
    if (!ds->active()) return;
    for (int row = 0; row < ds->recordCount(); ++row) {
        ds->setRecNo(row);
        ds->setFieldValue(QStringLiteral("dotable"), value);
        ds->post();
    }
    ds->first();
}

}  // namespace

// Reloads the form for the chosen database. It fills the DOVozo fields from the catalog entry,
// enables Start or Stop according to the running flag, updates the company caption, rebuilds the
// rules while keeping the category checks, and reopens both grids. With no entry, only Start is
// enabled.
void TZTReplicationForm::ComboBox1Change(QObject *) {
    const QString db = mychosendatabase();
    if (db.isEmpty()) return;

    // Cleared first, so a database without a catalog entry does not show the previous database's
    // DOVozo values.
    Edit6->clear();
    Edit4->clear();
    Edit3->clear();
    button1->setEnabled(false);
    button2->setEnabled(false);
    if (const auto client = zt::setup::readClientEntry(MyConnection1, db)) {
        Edit6->setText(client->liveDatabase);
        Edit4->setText(client->liveId);
        Edit3->setText(client->livePass);
        if (client->livePassUnopened)  // unknown until typed again; Start stores it anew
            mylog(QStringLiteral("Sačuvana lozinka za ZT Live Pass ne može da se pročita; upišite je ponovo."));
        button2->setEnabled(client->running);
        button1->setEnabled(!client->running);
    } else {
        button1->setEnabled(true);
    }

    const std::optional<QString> company = zt::setup::companyCaption(MyConnection1, db, ini_jestenaztlive);
    // There are three outcomes: nullopt clears Edit8, an empty string leaves Edit8 as it is, and
    // any other text replaces it.
    if (!company)
        Edit8->clear();
    else if (!company->isEmpty())
        Edit8->setText(*company);

    QList<bool> keptCategories;
    for (const QCheckBox *box : categoryBoxes()) keptCategories << box->isChecked();
    // built now: the DOVozo fields above belong to the rule key
    const std::optional<RuleKey> key = zt::setup::rebuildRules(myaction(), keptCategories);
    // Without a rule key both grids are closed, so neither keeps showing the rules of the
    // previously chosen database.
    if (!key) {
        MyTblSalji->close();
        MyTblPrimi->close();
        return;
    }
    const QVariantList k = key->params();
    // Both grids run the same query on the key's parameters plus a direction: 1 for the sending
    // grid and 2 for the receiving one, the same sendrcv values fillRuleKey writes.
    MyTblSalji->setSql(zt::setup::gridSql(), k + QVariantList{1});
    MyTblSalji->open();
    MyTblPrimi->setSql(zt::setup::gridSql(), k + QVariantList{2});
    MyTblPrimi->open();
    mylog(QStringLiteral("Kreiranje tabele za izbor tabela sinhronizacije završeno."));
}

void TZTReplicationForm::ComboBox1DropDown(QObject *) {
    const int keep = ComboBox1->currentIndex();
    const QString keepName = keep >= 0 ? ComboBox1->itemText(keep) : QString();
    zt::DbResult r = MyConnection1.query(zt::setup::databaseListSql(ini_jestenaztlive));
    ComboBox1->clear();
    for (int i = 0; i < r.rowCount(); ++i) {
        const QString name = r.text(i, 0);
        if (name.size() >= zt::setup::kDropDownMinLength) ComboBox1->addItem(name);
    }
    // The refilled list may hold more names than before, so the old position can
    // name another database: the chosen one is found again by its name.
    int again = keepName.isEmpty() ? -1 : ComboBox1->findText(keepName, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // When the name is gone, the old position is used while the new list still reaches it, else
    // nothing is selected; for example, old index 5 in a list of 3 gives -1.
    if (again < 0) again = keep < ComboBox1->count() ? keep : -1;
    ComboBox1->setCurrentIndex(again);
}

void TZTReplicationForm::ListBox1Click(QObject *) {
    if (ListBox1->count() == 0) return;
    QListWidgetItem *item = ListBox1->currentItem();
    const QString name = item ? item->text() : QString();
    const int i = ComboBox1->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // No current item, or a name that ComboBox1 lacks, ends the click through zt::SilentAbort
    // without changing the selection.
    if (!item || i < 0) throw zt::SilentAbort();
    ComboBox1->setCurrentIndex(i);
    ComboBox1Change(ComboBox1);
}

namespace {
// Runs before each post of a rule row. An Edit7 text that does not parse as a database id throws
// before any field is set; the database name is checked only after four fields are written.
void fillRuleKey(TZTReplicationForm *form, ZtDataSet *ds, int direction) {
    const QString idText = form->Edit7->text();
    const std::optional<qint32> id = zt::setup::parseDatabaseId(idText);
    if (!id) throw zt::Failure(zt::invalidDatabaseIdLine(idText));
    ds->setFieldValue(QStringLiteral("sendrcv"), direction);
    ds->setFieldValue(QStringLiteral("ztliveid"), form->Edit4->text());
    ds->setFieldValue(QStringLiteral("replicationid"), form->Edit1->text());
    ds->setFieldValue(QStringLiteral("databaseid"), *id);
    const QString db = form->mychosendatabase();
    // a rule of no database would be stored under an empty name
    if (db.isEmpty()) throw zt::Failure(QStringLiteral("Izaberite lokalnu bazu !"));
    ds->setFieldValue(QStringLiteral("mydatabase"), db);
}

bool confirm(TZTReplicationForm *form, const QString &question) {
    return zt::prompter().askYesNo(form->windowTitle(), question);
}
}  // namespace

// Rows of the sending grid are stored with direction 1 and rows of the receiving grid with
// direction 2.
void TZTReplicationForm::MyTblSaljiBeforePost(ZtDataSet *DataSet) { fillRuleKey(this, DataSet, 1); }
void TZTReplicationForm::MyTblPrimiBeforePost(ZtDataSet *DataSet) { fillRuleKey(this, DataSet, 2); }

// Buttons 5 and 6 mark every table of the sending or receiving grid, and 8 and 41 unmark them,
// each only after a yes answer.
void TZTReplicationForm::Button5Click(QObject *) {
    if (confirm(this, QStringLiteral("Potvrdite izbor svih tabela za sinhronizaciju ?"))) setEveryDotable(MyTblSalji, 1);
}

void TZTReplicationForm::Button6Click(QObject *) {
    if (confirm(this, QStringLiteral("Potvrdite izbor svih tabela za sinhronizaciju ?"))) setEveryDotable(MyTblPrimi, 1);
}

void TZTReplicationForm::Button8Click(QObject *) {
    if (confirm(this, QStringLiteral("Potvrdite brisanje svih tabela za sinhronizaciju ?"))) setEveryDotable(MyTblSalji, 0);
}

void TZTReplicationForm::Button41Click(QObject *) {
    if (confirm(this, QStringLiteral("Potvrdite brisanje svih tabela za sinhronizaciju ?"))) setEveryDotable(MyTblPrimi, 0);
}
