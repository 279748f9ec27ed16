// The synchronisation cycle, folders and archive: the window's methods.
#include "app/mainunit.h"

void TZTReplicationForm::wireSync() {}
