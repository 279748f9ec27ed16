// Account and status requests: the window's adapters (the requests are in link/requests.h).
#include "app/mainunit.h"

#include "link/requests.h"

using namespace zt::link;

// Rebuilds the proxy route without testing it, then connects once with the same time-out rule as
// the connection test. The session is returned whether or not the connect succeeded.
std::unique_ptr<Session> TZTReplicationForm::myopenrequest(Command c) {
    mycheckconnection(false, false);
    const int timeout = requestReadTimeoutMs > 0 ? requestReadTimeoutMs : commandSpec(c).readTimeoutMs;
    auto s = std::make_unique<Session>(IdTCPClient1, timeout, requestConnectTimeoutMs);
    s->setWaitHooks(mywaithooks());
    s->connect();
    return s;
}

// Ok clears the try counter and Busy raises it, which feeds the retry timer's limit. Any other
// outcome leaves the counter unchanged.
bool TZTReplicationForm::mycheckrepuser() {
    serverzauzet = false;
    const RequestOutcome outcome = checkReplicationUser(myaction());
    if (outcome == RequestOutcome::Ok) pokusaja = 0;
    if (outcome == RequestOutcome::Busy) {
        serverzauzet = true;
        ++pokusaja;
    }
    return outcome == RequestOutcome::Ok;
}

bool TZTReplicationForm::mychecklive() { return checkLiveUser(myaction()) == RequestOutcome::Ok; }

bool TZTReplicationForm::mystopstatus() { return stopServerStatus(myaction()) == RequestOutcome::Ok; }

bool TZTReplicationForm::mydeletetables() { return deleteServerTables(myaction()) == RequestOutcome::Ok; }

bool TZTReplicationForm::mycreatedatabaseid() {
    const DatabaseIdReply reply = createDatabaseId(myaction());
    // The id is kept whenever the server sent a number, also when the request was refused.
    if (reply.id) tmpdatabaseid = *reply.id;
    return reply.outcome == RequestOutcome::Ok;
}
