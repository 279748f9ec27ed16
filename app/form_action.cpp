// The window's side of an action: the context built from its controls.
#include "app/mainunit.h"

#include <QLineEdit>

// Builds a fresh context on each call from what the fields and ini settings hold at that moment.
// The log sink and the request opener capture this, so the context must not outlive the window;
// requests are wrapped by reportingTlsRefusals using the same log.
zt::ActionContext TZTReplicationForm::myaction() {
    zt::ActionValues v;
    v.database = mychosendatabase();
    v.databaseId = Edit7->text();
    v.replicationId = Edit1->text();
    v.replicationPass = Edit2->text();
    v.dovozoId = Edit4->text();
    v.dovozoPass = Edit3->text();
    v.dovozoDb = Edit6->text();
    v.workFolder = myworkfolder();
    v.archiveFolder = myarchivefolder();
    v.noAttributes = ini_nemaatributa;
    v.noDynamicStructure = ini_nemadinamicke;
    v.hosted = ini_jestenaztlive;
    const zt::LogSink log = [this](const QString &line) { mylog(line); };
    return zt::ActionContext{
        MyConnection1, log, v,
        zt::reportingTlsRefusals([this](zt::link::Command c) { return myopenrequest(c); }, log), requestAuth};
}
