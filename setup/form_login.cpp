// The login: catalog, account, database id and the list of replicated databases.
#include "app/mainunit.h"

void TZTReplicationForm::radi() {}

void TZTReplicationForm::wireSetup() {}
