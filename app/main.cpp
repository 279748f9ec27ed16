// Program entry: one instance per login session, then the window and its loop; or,
// with a command (app/clicommand.h), one action run without showing the window.
#include "core/appenv.h"
#include "core/buildconfig.h"
#include "app/clicommand.h"
#include "core/guard.h"
#include "app/logfile.h"
#include "core/secret.h"
#include "app/mainunit.h"
#include "core/nocore.h"
#include "app/single_instance.h"

#include <QApplication>
#include <QFileInfo>
#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace zt { void installMessageBoxPrompter(); }

namespace {

// The first line of standard input (a CR before the LF dropped); false at once-empty input.
bool readFirstLine(QString &line) {
    std::string s;
    if (!std::getline(std::cin, s) && s.empty()) return false;
    if (!s.empty() && s.back() == '\r') s.pop_back();
    line = QString::fromUtf8(s.data(), qsizetype(s.size()));
    std::fill(s.begin(), s.end(), '\0');
    return !line.isEmpty();
}

}  // namespace

int main(int argc, char **argv) {
    zt::disableCoreDumps();
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const QString exePath = n > 0 ? QString::fromLocal8Bit(exe, int(n)) : QString::fromLocal8Bit(argv[0]);
    zt::initAppEnv(exePath);

    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const zt::CliCommand command = zt::parseCliCommand(args);
    const bool commandRun = command.kind != zt::CliCommand::Kind::None;
    if (!command.error.isEmpty()) {
        std::fprintf(stderr, "%s\n%s", command.error.toUtf8().constData(), zt::cliUsage().toUtf8().constData());
        return 2;
    }
    // Commands that need neither the window nor the database.
    if (command.kind == zt::CliCommand::Kind::Help) {
        std::fputs(zt::cliUsage().toUtf8().constData(), stdout);
        return 0;
    }
    if (command.kind == zt::CliCommand::Kind::Version) {
        std::fputs(zt::versionLine("ztreplication").toUtf8().constData(), stdout);
        return 0;
    }
    if (command.kind == zt::CliCommand::Kind::Log) {
        const QDateTime since = command.since.isEmpty() ? QDateTime() : *zt::parseSince(command.since);
        for (const QString &line : zt::readLog(zt::programLog().files(), since))
            std::fprintf(stdout, "%s\n", line.toUtf8().constData());
        return 0;
    }
    QString password;
    if (command.readsPassword() && !readFirstLine(password)) {
        std::fprintf(stderr, "Greška: lozinka se čita iz prvog reda standardnog ulaza.\n");
        return 2;
    }

    const QString lockFolder = zt::privateLockFolder(zt::appEnv().runtimeDir, zt::appEnv().lockFallbackDir);
    // "status" and "doctor" only read, so they run beside a running client; every other command
    // changes what the running client works on and waits for its end.
    std::optional<zt::SingleInstance> instance;
    if (command.kind != zt::CliCommand::Kind::Status && command.kind != zt::CliCommand::Kind::Doctor) {
        instance.emplace(lockFolder);
        if (!instance->acquired()) {
            if (commandRun) {
                std::fprintf(stderr, "Greška: program za replikaciju već radi; komanda nije izvršena "
                                     "(ciklus se budi porukom \"dosyncnow\" na njegov port).\n");
                zt::wipeSecret(password);
                return 3;
            }
            // Another instance runs: it shows its window (it may have none in a tray),
            // and this start ends silently.
            zt::SingleInstance::askRunningToShow(lockFolder);
            return 0;
        }
    }

    if ((commandRun || zt::appEnv().headless) && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setApplicationName(zt::appEnv().title);
    app.setQuitOnLastWindowClosed(false);
    // Beside the program (or in ZTREPLICATION_HOME); an installed program without one
    // reads the machine's.
    QString deployment = zt::appEnv().siteDir() + QStringLiteral("/ztreplication.conf");
    if (!QFileInfo::exists(deployment) && QFileInfo::exists(QStringLiteral("/etc/ztreplication/ztreplication.conf")))
        deployment = QStringLiteral("/etc/ztreplication/ztreplication.conf");
    zt::buildConfig() = zt::BuildConfig::load(deployment);
    zt::installMessageBoxPrompter();

    int status = 0;
    {
        TZTReplicationForm form;
        if (commandRun) {
            status = form.myruncommand(command, password);
            zt::wipeSecret(password);
        } else {
            instance->listenForShowRequests([&form] { zt::guarded([&form] { form.myshowwindow(); }); });
            form.show();
            form.IdTCPServer1.address = zt::buildConfig().wakeupAddress;
            form.IdTCPServer1.port = zt::buildConfig().wakeupPort;
            form.mystartlistener();
            status = app.exec();
        }
    }
    // The default local database password leaves memory with the window.
    zt::wipeSecret(zt::buildConfig().dbPassword);
    return status;
}
