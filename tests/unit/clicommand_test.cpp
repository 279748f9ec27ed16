// The unattended command line: which words make a command, options, wrong lines.
#include "app/clicommand.h"

#include <gtest/gtest.h>
#include <utility>

using namespace zt;
using K = CliCommand::Kind;

namespace {

struct Case {
    // The defaults keep the rows short: each row gives the expected kind and only the values it
    // sets. w marks a line that must produce an error.
    Case(QStringList a, K k, QString db = {}, QString rep = {}, QString dov = {}, QString dovDb = {}, bool w = false)
        : args(std::move(a)), kind(k), database(std::move(db)), replicationId(std::move(rep)),
          dovozoId(std::move(dov)), dovozoDatabase(std::move(dovDb)), wrong(w) {}
    QStringList args;
    K kind;
    QString database, replicationId, dovozoId, dovozoDatabase;
    bool wrong;
};

}  // namespace

TEST(CliCommand, TableOfArgumentLines) {
    // -l1, -l with its value and -platform with its value are skipped wherever they stand. --help
    // or -h gives Help, and --version gives Version, even after other words. Option values come as
    // the next word or after =. An empty value, a repeated option, an option the command does not
    // take, or a word too many is an error. A first word that is no command gives None with an
    // error.
    const QList<Case> cases{
        // no command: the window starts as always
        {{}, K::None},
        {{"-l1"}, K::None},
        {{"-platform", "offscreen"}, K::None},
        {{"-platform", "offscreen", "-l1"}, K::None},
        {{"-l", "1"}, K::None},
        // a word that is no command: usage on stderr, exit 2 (no window)
        {{"something"}, K::None, {}, {}, {}, {}, true},
        {{"-l1", "--sync"}, K::None, {}, {}, {}, {}, true},
        // help and version wherever they stand
        {{"--help"}, K::Help},
        {{"-h"}, K::Help},
        {{"sync", "db", "--help"}, K::Help},
        {{"--version"}, K::Version},
        {{"something", "--version"}, K::Version},
        // log, doctor
        {{"log"}, K::Log},
        {{"log", "--since", "2026-12-01 08:00"}, K::Log},
        {{"log", "--since=12h"}, K::Log},
        {{"log", "--since", "someday"}, K::Log, {}, {}, {}, {}, true},
        {{"log", "x"}, K::Log, {}, {}, {}, {}, true},
        {{"doctor"}, K::Doctor},
        {{"doctor", "opp0012026"}, K::Doctor, "opp0012026"},
        {{"doctor", "a", "b"}, K::Doctor, {}, {}, {}, {}, true},
        {{"status", "--since", "1h"}, K::Status, {}, {}, {}, {}, true},
        // login
        {{"login", "--replication-id", "1001"}, K::Login, {}, "1001"},
        {{"-l1", "login", "--replication-id=1001"}, K::Login, {}, "1001"},
        {{"login", "--replication-id", "1001", "-l1"}, K::Login, {}, "1001"},
        {{"login"}, K::Login, {}, {}, {}, {}, true},
        {{"login", "--replication-id"}, K::Login, {}, {}, {}, {}, true},
        {{"login", "--replication-id="}, K::Login, {}, {}, {}, {}, true},
        {{"login", "--replication-id", "1", "--replication-id", "2"}, K::Login, {}, {}, {}, {}, true},
        {{"login", "--replication-id", "1", "--password", "x"}, K::Login, {}, {}, {}, {}, true},
        {{"login", "--replication-id", "1", "extra"}, K::Login, {}, {}, {}, {}, true},
        // start
        {{"start", "opp0012026", "--dovozo-id", "501", "--dovozo-database", "opp0012026"},
         K::Start, "opp0012026", {}, "501", "opp0012026"},
        {{"start", "--dovozo-id=501", "--dovozo-database=x", "db"}, K::Start, "db", {}, "501", "x"},
        {{"start", "db", "--dovozo-id", "501"}, K::Start, {}, {}, {}, {}, true},
        {{"start", "--dovozo-id", "501", "--dovozo-database", "x"}, K::Start, {}, {}, {}, {}, true},
        {{"start", "db", "--replication-id", "1", "--dovozo-id", "5", "--dovozo-database", "x"},
         K::Start, {}, {}, {}, {}, true},
        // stop, rules
        {{"stop", "db"}, K::Stop, "db"},
        {{"rules", "db", "-l1"}, K::Rules, "db"},
        {{"stop"}, K::Stop, {}, {}, {}, {}, true},
        {{"rules", "a", "b"}, K::Rules, {}, {}, {}, {}, true},
        // sync, status
        {{"sync"}, K::Sync},
        {{"sync", "db"}, K::Sync, "db"},
        {{"sync", "a", "b"}, K::Sync, {}, {}, {}, {}, true},
        {{"status"}, K::Status},
        {{"status", "db"}, K::Status, {}, {}, {}, {}, true},
        {{"status", "--all"}, K::Status, {}, {}, {}, {}, true},
        // discard-kept
        {{"discard-kept", "db"}, K::DiscardKept, "db"},
        {{"discard-kept"}, K::DiscardKept, {}, {}, {}, {}, true},
        {{"discard-kept", "a", "b"}, K::DiscardKept, {}, {}, {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliCommand got = parseCliCommand(c.args);
        // The kind is checked even on a wrong line. The values are compared only on a right one.
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(!got.error.isEmpty(), c.wrong) << got.error.toStdString();
        if (c.wrong) continue;
        EXPECT_EQ(got.database, c.database);
        EXPECT_EQ(got.replicationId, c.replicationId);
        EXPECT_EQ(got.dovozoId, c.dovozoId);
        EXPECT_EQ(got.dovozoDatabase, c.dovozoDatabase);
    }
}

TEST(CliCommand, OnlyLoginAndStartReadAPassword) {
    // login and start are the only kinds here that read a password, and --password on the line is
    // refused.
    EXPECT_TRUE(parseCliCommand({"login", "--replication-id", "1"}).readsPassword());
    EXPECT_TRUE(parseCliCommand({"start", "d", "--dovozo-id", "1", "--dovozo-database", "x"}).readsPassword());
    for (const char *w : {"stop", "rules", "sync", "status", "discard-kept"})
        EXPECT_FALSE(parseCliCommand({w, "d"}).readsPassword()) << w;
}
