// Choosing a database and rebuilding its table rules; the rule grids' buttons.
#include "app/guard.h"
#include "app/mainunit.h"
#include "app/secret.h"
#include "setup/dataset.h"
#include "setup/rules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSet>
#include <QToolButton>

using zt::setup::RuleKey;

namespace {

QStringList baseTables(zt::Connection &c, const QString &db) {
    zt::DbResult r = c.query(QStringLiteral("show full tables from ") + zt::quoteName(db) +
                             QStringLiteral(" where `table_type`='BASE TABLE'"));
    QStringList out;
    for (int i = 0; i < r.rowCount(); ++i) out << r.text(i, 0);
    return out;
}

// A table keeps rules only while its fields can be listed and it has a primary key.
bool hasFieldsAndPrimaryKey(zt::Connection &c, const QString &db, const QString &table) {
    const QString fields = QStringLiteral("show fields from ") + zt::quoteName(db) + QLatin1Char('.') +
                           zt::quoteName(table);
    try {
        if (c.query(fields).empty()) return false;
    } catch (const zt::DbError &) {
        return false;
    }
    try {
        return !c.query(fields + QStringLiteral(" where `Key`='Pri'")).empty();
    } catch (const zt::DbError &) {
        return true;  // a failing probe is no verdict
    }
}

void deleteRulesOf(zt::Connection &c, const RuleKey &key, const QString &table) {
    c.tryExec(zt::setup::deleteRulesSql(QStringLiteral("mytable=?")), key.params() << table);
}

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

void TZTReplicationForm::ComboBox1Change(QObject *) {
    const QString db = mychosendatabase();
    if (db.isEmpty()) return;

    Edit6->clear();
    Edit4->clear();
    Edit3->clear();
    button1->setEnabled(false);
    button2->setEnabled(false);
    zt::DbResult r = MyConnection1.query(
        QStringLiteral("select livedatabase,ztliveid,ztlivepass,status from ztreplication.tbl_clients "
                       "where mydatabase=?"),
        {db});
    if (!r.empty()) {
        Edit6->setText(r.text(0, 0));
        Edit4->setText(r.text(0, 1));
        if (const auto pass = zt::tryUnprotectSecret(r.text(0, 2)))
            Edit3->setText(*pass);
        else  // unknown until typed again; Start stores it anew
            mylog(QStringLiteral("Sačuvana lozinka za ZT Live Pass ne može da se pročita; upišite je ponovo."));
        const bool running = r.toLongLong(0, 3) == 1;
        button2->setEnabled(running);
        button1->setEnabled(!running);
    } else {
        button1->setEnabled(true);
    }

    const zt::setup::CompanyLookup company = zt::setup::companyLookup(db, ini_jestenaztlive);
    if (!company.ok) {
        Edit8->clear();
    } else {
        try {
            zt::DbResult c = MyConnection1.query(company.sql, company.params);
            if (!c.empty()) Edit8->setText(c.text(0, 0) + QStringLiteral(" - ") + db.right(4));
        } catch (const zt::DbError &) {
            Edit8->clear();
        }
    }

    const std::optional<qint32> id = zt::setup::parseDatabaseId(Edit7->text());
    if (!id) {
        // Before a complete login there is no database id, so no rule key.
        mylog(QStringLiteral("Pravila tabela nisu obnovljena: Database ID nije poznat (kliknite na 'Uloguj me')."));
        MyTblSalji->close();
        MyTblPrimi->close();
        return;
    }
    const RuleKey key{Edit4->text(), Edit1->text(), *id, db};
    const QVariantList k = key.params();

    mylog(QStringLiteral("Brisanje nepostojećih tabela ..."));
    MyConnection1.exec(zt::setup::deleteRulesSql(QStringLiteral("mytable='ostdokum' or mytable='OSTDOKUM'")), k);
    MyConnection1.exec(zt::setup::deleteRulesSql(QStringLiteral("mytable like 'pos_%' or mytable like 'mob_prenos_%'")), k);

    r = MyConnection1.query(zt::setup::ruleTablesSql(), k);
    const QSet<QString> present = [&] {
        const QStringList t = baseTables(MyConnection1, db);
        return QSet<QString>(t.begin(), t.end());
    }();
    for (int i = 0; i < r.rowCount(); ++i) {
        const QString table = r.text(i, 0);
        if (!present.contains(table) || !hasFieldsAndPrimaryKey(MyConnection1, db, table))
            deleteRulesOf(MyConnection1, key, table);
    }

    mylog(QStringLiteral("Kreiranje tabele za izbor tabela sinhronizacije ..."));
    for (const QString &table : baseTables(MyConnection1, db)) {
        if (zt::setup::isNeverOffered(table)) continue;
        for (int direction : {1, 2}) {
            try {
                MyConnection1.exec(zt::setup::insertRuleSql(), k + QVariantList{table, direction});
            } catch (const zt::DbError &e) {
                if (e.code() != zt::dberr::DuplicateKey) throw;
            }
        }
        if (!hasFieldsAndPrimaryKey(MyConnection1, db, table)) deleteRulesOf(MyConnection1, key, table);
    }

    const QList<QCheckBox *> boxes = categoryBoxes();
    const QList<zt::setup::RuleCategory> &categories = zt::setup::ruleCategories();
    for (int i = 0; i < categories.size() && i < boxes.size(); ++i)
        if (!boxes[i]->isChecked())
            MyConnection1.exec(zt::setup::deleteRulesSql(QString::fromLatin1(categories[i].condition)), k);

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
    if (again < 0) again = keep < ComboBox1->count() ? keep : -1;
    ComboBox1->setCurrentIndex(again);
}

void TZTReplicationForm::ListBox1Click(QObject *) {
    if (ListBox1->count() == 0) return;
    QListWidgetItem *item = ListBox1->currentItem();
    const QString name = item ? item->text() : QString();
    const int i = ComboBox1->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (!item || i < 0) throw zt::SilentAbort();
    ComboBox1->setCurrentIndex(i);
    ComboBox1Change(ComboBox1);
}

namespace {
void fillRuleKey(TZTReplicationForm *form, ZtDataSet *ds, int direction) {
    const QString idText = form->Edit7->text();
    const std::optional<qint32> id = zt::setup::parseDatabaseId(idText);
    if (!id) throw zt::Failure(QStringLiteral("'%1' is not a valid integer value").arg(idText));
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

void TZTReplicationForm::MyTblSaljiBeforePost(ZtDataSet *DataSet) { fillRuleKey(this, DataSet, 1); }
void TZTReplicationForm::MyTblPrimiBeforePost(ZtDataSet *DataSet) { fillRuleKey(this, DataSet, 2); }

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
