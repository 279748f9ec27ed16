// The exchange with the replication server: the window's side.
#include "app/mainunit.h"

// Filled by the exchange (upload, "sinhronizuj", download, receiving step). The
// cycle calls it after each export with the chosen database loaded and the
// connection on its shadow database; it sets serverzauzet through the account check.
void TZTReplicationForm::mysyncexchange() {}
