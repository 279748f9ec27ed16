// The exchange with the server: the window's adapter (the work is in sync/exchange.h).
#include "app/mainunit.h"

#include "sync/exchange.h"

#include <QThread>
#include <QTimer>

zt::ActionResult TZTReplicationForm::mysyncexchange() {
    zt::ExchangeOptions options;
    options.ftp = ftpSettings;
    options.pause = [] { QThread::msleep(1000); };
    serverzauzet = false;
    const zt::ExchangeResult r = zt::syncExchange(myaction(), options);
    if (r.connectionChecked) {
        logedin = false;
        pokusanaakcija = 1;  // the retry timer repeats the exchange
    }
    if (r.end == zt::ExchangeEnd::AccountBusy) {
        serverzauzet = true;
        ++pokusaja;
        timerponovo->start();
    } else if (r.connectionChecked && r.end != zt::ExchangeEnd::AccountRefused) {
        pokusaja = 0;  // the account was accepted
    }
    return r.outcome;
}
