// The exchange with the server: the window's adapter (the work is in sync/exchange.h).
#include "app/mainunit.h"

#include "core/buildconfig.h"
#include "sync/exchange.h"

#include <QTimer>

zt::ActionResult TZTReplicationForm::mysyncexchange() {
    zt::ExchangeOptions options;
    options.ftp = ftpSettings;
    // The window stays alive through the pause before the synchronisation request.
    if (const int ms = zt::buildConfig().uploadPauseMs; ms > 0)
        options.pause = [this, ms] { zt::link::pauseWith(mywaithooks(), ms); };
    // The state is set as each step passes: an exchange that ends with an error
    // (the server closing mid-reply) leaves it as a failed exchange should.
    options.connectionChecked = [this] {
        logedin = false;      // the next login runs in full
        pokusanaakcija = 1;   // the retry timer repeats the exchange
    };
    options.accountChecked = [this](zt::link::RequestOutcome account) {
        serverzauzet = account == zt::link::RequestOutcome::Busy;
        if (account == zt::link::RequestOutcome::Ok) pokusaja = 0;
        if (serverzauzet) ++pokusaja;
    };
    serverzauzet = false;
    const zt::ExchangeResult r = zt::syncExchange(myaction(), options);
    if (r.end == zt::ExchangeEnd::AccountBusy) timerponovo->start();
    return r.outcome;
}
