// Account and status requests over the command channel.
#include "app/mainunit.h"

bool TZTReplicationForm::mycheckrepuser() { return false; }
bool TZTReplicationForm::mychecklive() { return false; }
bool TZTReplicationForm::mystopstatus() { return false; }
bool TZTReplicationForm::mydeletetables() { return false; }
bool TZTReplicationForm::mycreatedatabaseid() { return false; }
