// The program's command line and its one-letter options ("-l1").
#pragma once

#include <QChar>
#include <QString>

namespace zt {

// Holds the whole command line of the process as one text, program path included.
class TCommandline {
public:
    explicit TCommandline(const QString &commandLine) : fs(commandLine) {}

    // The value of option `N`: the text after the first "-" + N anywhere in the
    // command line (case matters) up to the next blank or the end. Not found, or
    // nothing before the blank: empty. So "-l1" gives "1" and "-l 1" gives "".
    QString getparameter(QChar N) const;

    QString fs;
};

// The process's command line: its arguments as the system started it
// (/proc/self/cmdline), program path first, joined by single blanks. Tests may
// put another text in its place; a null text restores the real one.
QString processCommandLine();
void setProcessCommandLine(const QString &commandLine);

}  // namespace zt
