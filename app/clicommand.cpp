/*
 * Turns the argument list into a CliCommand in fixed stages. A help or version flag anywhere wins
 * outright. Then one-dash options are dropped, along with the values of the Qt options that take
 * one. The first word left picks the command, and the rest are split into double-dash options and
 * positional arguments, each checked against what that command allows. The first fault stops
 * parsing with a message in error, leaving the fields filled so far.
 */
#include "app/clicommand.h"

#include "app/logfile.h"
#include "core/version.h"

namespace zt {

namespace {

// One-dash options of the program ("-l1"), kept wherever they stand.
bool isProgramOption(const QString &a) {
    // The second character must not be '-', so a lone "-" and every "--" option pass through as
    // ordinary words.
    return a.size() >= 2 && a.startsWith(QLatin1Char('-')) && a[1] != QLatin1Char('-');
}

// Qt's own options whose value is the next argument (QGuiApplication reads them).
bool takesQtValue(const QString &a) {
    static const QStringList withValue{
        QStringLiteral("-platform"), QStringLiteral("-platformpluginpath"), QStringLiteral("-platformtheme"),
        QStringLiteral("-plugin"), QStringLiteral("-qwindowgeometry"), QStringLiteral("-qwindowicon"),
        QStringLiteral("-qwindowtitle"), QStringLiteral("-display"), QStringLiteral("-geometry"),
        QStringLiteral("-style"), QStringLiteral("-stylesheet"), QStringLiteral("-session"),
        QStringLiteral("-title"), QStringLiteral("-name")};
    // Exact match only: "-style=fusion" is dropped alone, while "-style fusion" also skips
    // "fusion".
    return withValue.contains(a);
}

CliCommand::Kind kindOf(const QString &word) {
    using K = CliCommand::Kind;
    if (word == QLatin1String("login")) return K::Login;
    if (word == QLatin1String("start")) return K::Start;
    if (word == QLatin1String("stop")) return K::Stop;
    if (word == QLatin1String("rules")) return K::Rules;
    if (word == QLatin1String("sync")) return K::Sync;
    if (word == QLatin1String("status")) return K::Status;
    if (word == QLatin1String("discard-kept")) return K::DiscardKept;
    if (word == QLatin1String("log")) return K::Log;
    if (word == QLatin1String("doctor")) return K::Doctor;
    // Case matters: "Start" gives None, which the parser reports as an unknown command.
    return K::None;
}

}  // namespace

CliCommand parseCliCommand(const QStringList &args) {
    CliCommand c;
    // Scanned before anything else, so "start --help" or an otherwise wrong line still gives the
    // usage; help beats --version when both are present.
    for (const QString &a : args)
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            c.kind = CliCommand::Kind::Help;
            return c;
        }
    for (const QString &a : args)
        if (a == QLatin1String("--version")) {
            c.kind = CliCommand::Kind::Version;
            return c;
        }
    QStringList rest;
    for (int i = 0; i < args.size(); ++i) {
        // Example: {"-platform", "xcb", "-l", "1", "status"} leaves rest = {"status"}, and so does
        // {"-l1", "status"}.
        if (!isProgramOption(args[i])) rest << args[i];
        // "-l 1": the folder option written apart from its value (which it then does
        // not take), still the window's start and not a command word.
        else if (takesQtValue(args[i]) || args[i] == QLatin1String("-l")) ++i;
    }
    // No word left: kind stays None with error empty, which means the window starts.
    if (rest.isEmpty()) return c;
    const QString word = rest.takeFirst();
    c.kind = kindOf(word);
    if (c.kind == CliCommand::Kind::None) {
        c.error = QStringLiteral("unknown command ") + word;
        return c;
    }

    QStringList positional;
    // --name VALUE or --name=VALUE; each known once, each only where it belongs.
    struct Opt {
        const char *name;
        QString *value;
    };
    // Each entry points into c, so a matched option writes its field directly; the pointers are
    // used only within this call.
    QList<Opt> opts;
    if (c.kind == CliCommand::Kind::Login) opts << Opt{"--replication-id", &c.replicationId};
    if (c.kind == CliCommand::Kind::Start)
        opts << Opt{"--dovozo-id", &c.dovozoId} << Opt{"--dovozo-database", &c.dovozoDatabase};
    // optional ones: missing is fine
    QList<Opt> optional;
    if (c.kind == CliCommand::Kind::Log) optional << Opt{"--since", &c.since};
    QStringList seen;
    for (int i = 0; i < rest.size(); ++i) {
        const QString &a = rest[i];
        if (!a.startsWith(QLatin1String("--"))) {
            positional << a;
            continue;
        }
        const int eq = a.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? a : a.left(eq);
        const Opt *opt = nullptr;
        // Options of other commands are in neither list, so "--since" after "start" is rejected as
        // unknown rather than ignored.
        for (const QList<Opt> *list : {&opts, &optional})
            for (const Opt &o : *list)
                if (name == QLatin1String(o.name)) opt = &o;
        if (!opt) {
            c.error = QStringLiteral("unknown option ") + name;
            return c;
        }
        // Duplicates are judged by name alone, so "--since=1h --since 2h" is an error.
        if (seen.contains(name)) {
            c.error = QStringLiteral("option given twice: ") + name;
            return c;
        }
        seen << name;
        QString value;
        if (eq >= 0) {
            value = a.mid(eq + 1);
        } else if (i + 1 < rest.size()) {
            value = rest[++i];
        }
        // A value of only spaces is rejected, but an accepted value is stored untrimmed.
        if (value.trimmed().isEmpty()) {
            c.error = QStringLiteral("option needs a value: ") + name;
            return c;
        }
        *opt->value = value;
    }
    // Only the required list is checked; an unused optional one simply stays empty.
    for (const Opt &o : opts)
        if (o.value->isEmpty()) {
            c.error = QStringLiteral("missing option ") + QLatin1String(o.name);
            return c;
        }

    using K = CliCommand::Kind;
    const bool needsDatabase =
        c.kind == K::Start || c.kind == K::Stop || c.kind == K::Rules || c.kind == K::DiscardKept;
    // start, stop, rules, discard-kept, sync and doctor allow one positional; login, status and
    // log allow none. For example, "stop a b" reports "unexpected argument b".
    const int maxPositional = (needsDatabase || c.kind == K::Sync || c.kind == K::Doctor) ? 1 : 0;
    if (positional.size() > maxPositional) {
        c.error = QStringLiteral("unexpected argument ") + positional[maxPositional];
        return c;
    }
    if (needsDatabase && positional.isEmpty()) {
        c.error = QStringLiteral("missing DATABASE");
        return c;
    }
    if (!positional.isEmpty()) c.database = positional.first();
    // The time is only checked for readability here; since keeps the text as typed for the command
    // to use.
    if (!c.since.isEmpty() && !parseSince(c.since)) c.error = QStringLiteral("unreadable TIME: ") + c.since;
    return c;
}

QString cliUsage() {
    return QStringLiteral(
        "usage: ztreplication [-l1] [COMMAND]\n"
        "  login --replication-id ID          replication password on the first line of stdin\n"
        "  start DATABASE --dovozo-id ID --dovozo-database NAME\n"
        "                                     DOVozo password on the first line of stdin\n"
        "  stop DATABASE\n"
        "  rules DATABASE\n"
        "  sync [DATABASE]                    one cycle over every database, or only DATABASE\n"
        "  status                             one line per database under replication (or with kept rows)\n"
        "  discard-kept DATABASE              drops the changes kept at Stop for DATABASE (after a question)\n"
        "  log [--since TIME]                 the log with times (TIME: YYYY-MM-DD[ HH:MM[:SS]], HH:MM today,\n"
        "                                     or an age such as 90m, 12h, 2d)\n"
        "  doctor [DATABASE]                  checks what replication needs, one line per check\n"
        "  --help, -h                         this text\n"
        "  --version                          the version\n"
        "Without a command the window starts.\n");
}

QString versionLine(const char *program) {
    // The returned line already ends in a newline.
    return QLatin1String(program) + QLatin1Char(' ') + programVersion() + QLatin1Char('\n');
}

}  // namespace zt
