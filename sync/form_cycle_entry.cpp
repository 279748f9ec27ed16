// The guarded entry of one synchronisation cycle; the cycle driver fills it in.
#include "app/mainunit.h"

void TZTReplicationForm::mytimer1timer(QObject *) {}
