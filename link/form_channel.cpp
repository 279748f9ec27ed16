// Proxy set-up, the connection test, the server choice and the retry timer.
#include "app/mainunit.h"

#include "core/buildconfig.h"
#include "core/guard.h"
#include "core/prompt.h"

#include <QMutexLocker>
#include <QRadioButton>
#include <QTimer>

using namespace zt::link;

namespace {
// Shown when the test connection cannot be opened; kNotConnected below differs only in its ending
// and is shown when the server answers something other than "OK".
const QString kNotConnectedError =
    QStringLiteral("Veza NIJE uspostavljena. Proverite parametre veze i vašu internet konekciju !!");
const QString kNotConnected =
    QStringLiteral("Veza NIJE uspostavljena. Proverite parametre veze i vašu internet konekciju !");
}  // namespace

// Starts on the build's server address and the first of the three server ports. The request token
// is created only when the build asks for the token form. Every slot runs inside zt::guarded.
void TZTReplicationForm::wireLink() {
    IdTCPClient1.host = zt::buildConfig().serverAddress;
    if (zt::buildConfig().requestToken) requestAuth = std::make_shared<RequestAuth>();
    IdTCPClient1.port = serverPorts[0];
    connect(RadioButton4, &QRadioButton::clicked, this, [this] { zt::guarded([this] { RadioButton4Click(); }); });
    connect(RadioButton5, &QRadioButton::clicked, this, [this] { zt::guarded([this] { RadioButton5Click(); }); });
    connect(RadioButton6, &QRadioButton::clicked, this, [this] { zt::guarded([this] { RadioButton6Click(); }); });
    connect(timerponovo, &QTimer::timeout, this, [this] { zt::guarded([this] { timerponovoTimer(); }); });
}

// Holds connectionLock while it rebuilds IdTCPClient1 from the ini proxy settings, keeping its
// host and port. With test false it stops after that rebuild. With test true it opens a session,
// sends CheckConnection and compares the single reply line with "OK".
void TZTReplicationForm::mycheckconnection(bool showMessages, bool test) {
    QMutexLocker lock(&connectionLock);
    ProxySettings s;
    s.nosocksproxy = ini_nosocksproxy;
    s.useproxy = ini_useproxy;
    s.usesocks = ini_usesocks;
    s.useauth = ini_useauth;
    s.socksver4 = ini_socksver4;
    s.socksver4A = ini_socksver4A;
    s.socksver5 = ini_socksver5;
    s.sserver = ini_sserver;
    s.sport = ini_sport;
    s.susername = ini_susername;
    s.spassword = ini_spassword;
    IdTCPClient1 = buildRoute(s, IdTCPClient1.host, IdTCPClient1.port, socksVersion);
    if (!test) return;

    // A positive request read time-out overrides the command's own; 0 or less falls back to
    // commandSpec(CheckConnection).
    const int timeout =
        requestReadTimeoutMs > 0 ? requestReadTimeoutMs : commandSpec(Command::CheckConnection).readTimeoutMs;
    Session conn(IdTCPClient1, timeout, requestConnectTimeoutMs);
    conn.setWaitHooks(mywaithooks());
    if (!conn.connect()) {
        if (showMessages) zt::prompter().inform(kNotConnectedError);
        return;
    }
    conn.send(Command::CheckConnection, RequestValues());
    const QString reply = conn.readLine();
    conn.close();
    // Nothing is returned, so without showMessages the test's result is not reported anywhere.
    if (!showMessages) return;
    zt::prompter().inform(reply == QLatin1String("OK") ? QStringLiteral("Veza je u redu !") : kNotConnected);
}

// The port changes only if the button ends up checked; each button maps to one fixed index of
// serverPorts.
void TZTReplicationForm::RadioButton4Click() {
    if (RadioButton4->isChecked()) IdTCPClient1.port = serverPorts[0];
}
void TZTReplicationForm::RadioButton5Click() {
    if (RadioButton5->isChecked()) IdTCPClient1.port = serverPorts[1];
}
void TZTReplicationForm::RadioButton6Click() {
    if (RadioButton6->isChecked()) IdTCPClient1.port = serverPorts[2];
}

// Stopped first, so each tick runs once; only the busy-wait branch below starts the timer again.
void TZTReplicationForm::timerponovoTimer() {
    timerponovo->stop();
    // The cycle serves a busy database again itself; an exchange never runs inside it.
    if (pokusanaakcija == 1 && mycyclerunning) return;
    // A Stop or rules action that met a busy server is owed its repeat: while another
    // action holds the window it would be refused ("Sačekajte ...") and never come
    // back, so it waits for its turn, on the same server and without counting a try.
    if ((pokusanaakcija == 2 || pokusanaakcija == 3) && actionMark.busy()) {
        timerponovo->start();
        return;
    }
    // After four counted tries the counter is reset and no retry runs. pokusaja is raised by
    // mycheckrepuser on a Busy reply.
    if (pokusaja >= 4) {
        pokusaja = 0;
        return;
    }
    // A port that matches none of the three leaves current at -1, so next is 0. A port on
    // serverPorts[2] also wraps to 0.
    int current = -1;
    for (int i = 0; i < 3; ++i)
        if (IdTCPClient1.port == serverPorts[i]) current = i;
    const int next = (current + 1) % 3;
    IdTCPClient1.port = serverPorts[next];
    QRadioButton *const radios[3] = {RadioButton4, RadioButton5, RadioButton6};
    // setChecked emits no clicked signal, so the RadioButtonNClick slots do not run; the port was
    // already set above.
    radios[next]->setChecked(true);
    mylog(QStringLiteral("Pokusavam ponovo na serveru: ") + QString::number(next + 1) + QStringLiteral(" ... "));
    // pokusanaakcija picks the stored repeat; any other value, or an empty function, runs nothing.
    const std::function<void()> *action = nullptr;
    switch (pokusanaakcija) {
    case 1: action = &repeatExchange; break;
    case 2: action = &repeatStop; break;
    case 3: action = &repeatRules; break;
    default: break;
    }
    if (action && *action) (*action)();
}
