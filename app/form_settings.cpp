// Settings file and local database password.
#include "app/mainunit.h"

void TZTReplicationForm::mydbpassword(QString &password, const QString &defaultPassword) {
    password = defaultPassword;
}

void TZTReplicationForm::readSettings() {
    if (ini_periodsync < 30) ini_periodsync = 30;
    if (ini_myport == 0) ini_myport = 3306;
}

void TZTReplicationForm::Button34Click(QObject *) {}
void TZTReplicationForm::Button4Click(QObject *) {}
void TZTReplicationForm::mysavesettings() {}

void TZTReplicationForm::wireSettings() {}
