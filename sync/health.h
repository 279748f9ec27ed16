// How replication is doing, at a glance and lasting: per database the last
// successful cycle, the failures in a row and the last error with its time (kept
// until a later cycle succeeds), the program's state for the tray icon and the
// window title, and when a desktop notice is due. Pure logic, plus the INI file the
// records live in (lastcycle.ini, shared with `status`).
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace zt::sync {

struct DatabaseHealth {
    QString database;
    QDateTime lastCycle;      // the last cycle that came to this database (ok or not)
    bool lastOk = false;
    QDateTime lastSuccess;    // the last cycle that ended well for it
    int failuresInRow = 0;    // cycles in a row that failed for it, 0 after a success
    QString lastError;        // the line of the last failure; empty after a success
    QDateTime lastErrorTime;
};

// What the operator is told, besides the log, after one cycle of a database.
enum class Notice { None, Failing, Recovered };

// The default of failed cycles in a row that make a notice ("notifyfailures").
constexpr int kDefaultNotifyFailures = 3;

// One cycle's outcome for `h`. A notice is due when the failures in a row reach
// `notifyAfter` (once per run of failures, never for single hiccups below it) and
// when a success ends such a run.
Notice recordOutcome(DatabaseHealth &h, const QDateTime &when, bool ok, const QString &error, int notifyAfter);

// The program's state, as the tray icon shows it.
enum class GlanceState { InStep, Working, Failing, Stopped };

// Stopped: no database under replication; Working: a cycle runs now; Failing: the
// last cycle of some database failed; InStep otherwise.
GlanceState glanceState(const QList<DatabaseHealth> &databases, bool cycleRunning);

// The words of a state ("usklađeno", "sinhronizacija u toku", "greška", "zaustavljeno").
QString stateWords(GlanceState state);

// Extra counts shown beside a record (from the status reader).
struct DatabaseCounts {
    qlonglong waiting = 0;
    qlonglong received = 0;
    int quarantined = 0;
};

// One line per database for the tray's tooltip: last success, counts, last error.
QString healthLine(const DatabaseHealth &h, const DatabaseCounts &counts);
// The short form for the window title: the state, and the failing databases.
QString titleSuffix(GlanceState state, const QList<DatabaseHealth> &databases);
// The texts of a notice.
QString noticeText(Notice notice, const DatabaseHealth &h);

// The records in `path` (INI, a group per database).
DatabaseHealth loadHealth(const QString &path, const QString &database);
void saveHealth(const QString &path, const DatabaseHealth &h);

}  // namespace zt::sync
