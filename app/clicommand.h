// The command line of unattended sites: `ztreplication COMMAND ...` runs one of the
// window's actions without showing it. Parsing only; the window runs the command
// (app/form_cli.cpp).
#pragma once

#include <QString>
#include <QStringList>

namespace zt {

struct CliCommand {
    enum class Kind { None, Login, Start, Stop, Rules, Sync, Status, DiscardKept, Log, Doctor, Help, Version };
    Kind kind = Kind::None;      // None: no command, the window starts as always
    QString database;            // start, stop, rules, discard-kept; sync (empty: every database)
    QString replicationId;       // login
    QString dovozoId;            // start
    QString dovozoDatabase;      // start
    QString since;               // log: the earliest time to print (as typed; empty: everything)
    QString error;               // not empty: the command line is wrong (usage to stderr, exit 2)

    // The command reads a password from the first line of standard input.
    bool readsPassword() const { return kind == Kind::Login || kind == Kind::Start; }
};

// `args` without the program path. The command is the first argument that is not a
// one-dash option such as "-l1" (those belong to the program and may stand anywhere;
// Qt's own options that take a value, such as "-platform NAME", keep theirs).
// "--help" or "-h" anywhere asks for the usage, "--version" for the version. A first
// argument that is no command word is an error (usage on stderr, exit 2).
CliCommand parseCliCommand(const QStringList &args);

// The usage, printed by --help and with a wrong command line.
QString cliUsage();

// "ztreplication VERSION", the line of --version.
QString versionLine(const char *program);

}  // namespace zt
