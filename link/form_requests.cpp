// Account and status requests over the command channel.
#include "app/mainunit.h"

#include "app/buildconfig.h"
#include "link/account.h"

#include <QComboBox>
#include <QLineEdit>

using namespace zt::link;

namespace {
const QString kNoConnection = QStringLiteral("Greška prilikom povezivanja. Proverite vašu internet vezu !");
const QString kConnecting = QStringLiteral("Povezivanje na DOVozo server ...");
const QString kConnected = QStringLiteral("Veza uspostavljena.");
const QString kAccepted = QStringLiteral("# Korisničko ime/lozinka potvrđena.");
const QString kStatusFailed = QStringLiteral("# Greška prilikom promene statusa !");

QString wrongPassword(const QString &url) {
    const QString where = url.isEmpty() ? zt::buildConfig().vendorUrl : url;
    return QStringLiteral("# Pogrešno korisničko ime/lozinka. Molim vas registrujte se na ") + where +
           QStringLiteral(" !");
}
}  // namespace

std::unique_ptr<Session> TZTReplicationForm::myopenrequest(Command c) {
    mycheckconnection(false, false);
    const int timeout = requestReadTimeoutMs > 0 ? requestReadTimeoutMs : commandSpec(c).readTimeoutMs;
    auto s = std::make_unique<Session>(IdTCPClient1, timeout, requestConnectTimeoutMs);
    s->setWaitHooks(mywaithooks());
    s->connect();
    return s;
}

RequestValues TZTReplicationForm::myrequestvalues() const {
    RequestValues v;
    v.replicationId = Edit1->text();
    v.replicationPass = Edit2->text();
    v.dovozoId = Edit4->text();
    v.dovozoPass = Edit3->text();
    v.dovozoDb = Edit6->text();
    v.databaseId = Edit7->text();
    v.localDb = ComboBox1->currentText();
    return v;
}

bool TZTReplicationForm::mycheckrepuser() {
    serverzauzet = false;
    mylog(kConnecting);
    auto conn = myopenrequest(Command::CheckRepUser);
    if (!conn->connected()) {
        mylog(kNoConnection);
        return false;
    }
    mylog(kConnected);
    mylog(QStringLiteral("Provera replication korisničkog imena/lozinke ..."));
    const RequestValues v = myrequestvalues();
    conn->send(Command::CheckRepUser, v);
    const QString reply = conn->readLine();
    conn.reset();
    if (reply == QLatin1String("OK")) {
        mylog(kAccepted);
        serverzauzet = false;
        pokusaja = 0;
        storeReplicationAccount(MyConnection1, v.replicationId, v.replicationPass, parseWholeNumber(Edit7->text()));
        return true;
    }
    if (reply == QLatin1String("SS")) {
        mylog(QStringLiteral("# Server preopterećen ... pokušajte kasnije ! !"));
        serverzauzet = true;
        ++pokusaja;
        return false;
    }
    mylog(wrongPassword(zt::buildConfig().registerUrlReplication));
    return false;
}

bool TZTReplicationForm::mychecklive() {
    mylog(kConnecting);
    auto conn = myopenrequest(Command::NewCheckZtLiveUser);
    if (!conn->connected()) {
        mylog(kNoConnection);
        return false;
    }
    mylog(kConnected);
    mylog(QStringLiteral("Provera ztlive korisničkog imena/lozinke ..."));
    conn->send(Command::NewCheckZtLiveUser, myrequestvalues());
    const QString reply = conn->readLine();
    conn.reset();
    if (reply == QLatin1String("OK")) {
        mylog(kAccepted);
        return true;
    }
    if (reply == QLatin1String("XX")) {
        mylog(QStringLiteral(
            "# Nemate ovlašćenja za replikaciju sa ovim DatabaseID-om. Obratite se našem Call Centru !"));
        return false;
    }
    mylog(wrongPassword(zt::buildConfig().registerUrlDovozo));
    return false;
}

// The two status requests: one line, "OK" or failure, logged the same way.
bool TZTReplicationForm::mystatusrequest(Command c, const QString &startLine, const QString &doneLine) {
    mylog(startLine);
    auto conn = myopenrequest(c);
    if (!conn->connected()) {
        mylog(kNoConnection);
        return false;
    }
    conn->send(c, myrequestvalues());
    const QString reply = conn->readLine();
    conn.reset();
    if (reply == QLatin1String("OK")) {
        mylog(doneLine);
        return true;
    }
    mylog(kStatusFailed);
    return false;
}

bool TZTReplicationForm::mystopstatus() {
    return mystatusrequest(Command::StopStatus, QStringLiteral("Promena statusa tabela na serveru ..."),
                           QStringLiteral("# Promena statusa izvršena."));
}

bool TZTReplicationForm::mydeletetables() {
    return mystatusrequest(Command::ObrisiTblTables, QStringLiteral("Brisanje/Ažuriranje tabela na serveru ..."),
                           QStringLiteral("# Brisanje/Ažuriranje tabela na serveru izvršeno."));
}

bool TZTReplicationForm::mycreatedatabaseid() {
    mylog(kConnecting);
    auto conn = myopenrequest(Command::CreateDatabaseId);
    if (!conn->connected()) {
        mylog(kNoConnection);
        return false;
    }
    mylog(kConnected);
    mylog(QStringLiteral("Dodeljivanje databaseid-a ..."));
    conn->send(Command::CreateDatabaseId, RequestValues());
    const QString idLine = conn->readLine();
    const std::optional<qint32> id = parseWholeNumber(idLine);
    if (!id) {
        conn.reset();
        throw zt::Failure(QStringLiteral("'%1' is not a valid integer value").arg(idLine));
    }
    tmpdatabaseid = *id;
    const QString status = conn->readLine();
    conn.reset();
    if (status == QLatin1String("OK")) {
        mylog(QStringLiteral("# DatabaseID dodeljen."));
        return true;
    }
    mylog(QStringLiteral("# Greška prilikom dodele DatadbaseID-a !"));
    return false;
}
