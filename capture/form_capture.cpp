// Shadow tables and capture triggers: the window's adapters (the work is in capture/capture.h).
#include "app/mainunit.h"
#include "capture/capture.h"

void TZTReplicationForm::mypreparetable(const QString &table, const QString &condition,
                                        const QString &shadowDatabase) {
    zt::capture::prepareSendTable(myaction(), table, condition, shadowDatabase);
}

void TZTReplicationForm::mypreparereceivetable(const QString &table, const QString &shadowDatabase) {
    zt::capture::prepareReceiveTable(myaction(), table, shadowDatabase);
}

void TZTReplicationForm::myremovetriggers(const QString &table) {
    zt::capture::removeCaptureTriggers(myaction(), table);
}
