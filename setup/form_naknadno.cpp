// Tab changes and the discontinued "Naknadno slanje" sending.
#include "core/guard.h"
#include "app/mainunit.h"
#include "setup/dataset.h"

#include <QDate>
#include <QDateEdit>
#include <QLineEdit>
#include <QTabWidget>

// Runs on every tab change. The pickers on the newly shown tab are set to today, and the fourth
// tab also takes the chosen database and Edit8's text before it reloads its object list.
void TZTReplicationForm::PageControl1Change(QObject *) {
    QWidget *page = PageControl1->currentWidget();
    if (page == TabSheet3) {
        DateTimePicker1->setDate(QDate::currentDate());
    } else if (page == TabSheet4) {
        DateTimePicker2->setDate(QDate::currentDate());
        DateTimePicker3->setDate(QDate::currentDate());
        const QString db = mychosendatabase();
        Edit13->setText(db);
        Edit15->setText(Edit8->text());
        if (db.isEmpty()) return;  // nothing chosen yet: no objects to list
        MyConnection1.selectDatabase(db);
        // The grid is closed before its temporary table is dropped and rebuilt, so it holds no
        // rows of the table being replaced.
        MyNaknadno->close();
        MyConnection1.exec(QStringLiteral("drop table if exists tmpnaknadnoobjekti"));
        MyConnection1.exec(QStringLiteral("create temporary table tmpnaknadnoobjekti like objekti"));
        MyConnection1.exec(QStringLiteral("insert into tmpnaknadnoobjekti select * from objekti"));
        // The copy holds every row of objekti plus an izabrano column that starts at 0 on each
        // row; being temporary, it exists only in MyConnection1's session.
        MyConnection1.exec(QStringLiteral("alter table tmpnaknadnoobjekti add izabrano int(1) default 0"));
        MyNaknadno->setSql(QStringLiteral("select * from tmpnaknadnoobjekti order by sifra"));
        MyNaknadno->open();
    }
}

void TZTReplicationForm::Button13Click(QObject *) {
    zt::prompter().inform(QStringLiteral("Ova funkcija je ukinuta !"), QStringLiteral("Ova funkcija je ukinuta !"));
}
