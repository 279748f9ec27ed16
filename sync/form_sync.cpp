// The synchronisation cycle, folders and archive: the window's methods.
#include "app/mainunit.h"

#include "app/guard.h"
#include "sync/exchange.h"

#include <QPushButton>

void TZTReplicationForm::wireSync() {
    ftpSettings = zt::buildFtpSettings();
    repeatExchange = [this] { mysyncexchange(); };
    connect(Button12, &QPushButton::clicked, this, [this] { zt::guarded([this] { Button12Click(); }); });
}
