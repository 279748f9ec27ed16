// Proxy set-up and the connection test of the command channel.
#include "app/mainunit.h"

void TZTReplicationForm::mycheckconnection(bool, bool) {}

void TZTReplicationForm::wireLink() {}
