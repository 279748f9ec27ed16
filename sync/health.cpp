/*
 * Keeps each database's replication health record current after every cycle, turns a set of
 * records into one tray and title state with its texts, and stores the records in an INI file.
 * recordOutcome is the only function here that changes a record. The caller turns its Notice into
 * text with noticeText and stores the record with saveHealth, which loadHealth reads back. Times
 * are stored as text in one fixed format, so an invalid time is written as an empty string and
 * comes back as an invalid QDateTime.
 */
#include "sync/health.h"

#include <QSettings>
#include <algorithm>

namespace zt::sync {

namespace {
// Seconds-precision format used by both saveHealth and loadHealth; if they differ, stored times
// fail to parse and load as invalid.
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Builds the key "database/field"; QSettings treats the part before the slash as a group, so each
// database gets its own section of the file.
QString key(const QString &database, const char *field) {
    return database + QLatin1Char('/') + QLatin1String(field);
}
// An invalid time becomes an empty string, and parsing that yields an invalid QDateTime, so
// "never" survives a save and load.
QString timeText(const QDateTime &t) { return t.isValid() ? t.toString(kTimeFormat) : QString(); }
QDateTime timeOf(const QVariant &v) { return QDateTime::fromString(v.toString(), kTimeFormat); }
}  // namespace

// A threshold below 1 is raised to 1, so notifyAfter of 0 or less notifies on the first failure.
Notice recordOutcome(DatabaseHealth &h, const QDateTime &when, bool ok, const QString &error, int notifyAfter) {
    const int threshold = std::max(notifyAfter, 1);
    h.lastCycle = when;
    h.lastOk = ok;
    if (ok) {
        // Checked before the counter is reset, so a success reports Recovered only if the run had
        // reached the threshold. With threshold 3, two failures and then a success give None,
        // while three failures and then a success give Recovered.
        const bool wasReported = h.failuresInRow >= threshold;
        h.failuresInRow = 0;
        h.lastSuccess = when;
        h.lastError.clear();
        h.lastErrorTime = QDateTime();
        return wasReported ? Notice::Recovered : Notice::None;
    }
    ++h.failuresInRow;
    // An empty error is replaced by a fixed message, so the stored record and the notice never
    // show a blank reason.
    h.lastError = error.isEmpty() ? QStringLiteral("Greška: ciklus nije uspeo.") : error;
    h.lastErrorTime = when;
    // Equality rather than >= makes Failing fire once per run. With threshold 3 the third failure
    // in a row notifies; the fourth and later return None until a success resets the count.
    return h.failuresInRow == threshold ? Notice::Failing : Notice::None;
}

// The order of the checks sets priority: an empty list is Stopped even during a cycle, and a
// running cycle shows Working even if some database is failing.
GlanceState glanceState(const QList<DatabaseHealth> &databases, bool cycleRunning) {
    if (databases.isEmpty()) return GlanceState::Stopped;
    if (cycleRunning) return GlanceState::Working;
    for (const DatabaseHealth &h : databases)
        if (h.failuresInRow > 0) return GlanceState::Failing;
    return GlanceState::InStep;
}

QString stateWords(GlanceState state) {
    switch (state) {
    case GlanceState::InStep: return QStringLiteral("usklađeno");
    case GlanceState::Working: return QStringLiteral("sinhronizacija u toku");
    case GlanceState::Failing: return QStringLiteral("greška");
    case GlanceState::Stopped: return QStringLiteral("zaustavljeno");
    }
    return QString();
}

// A missing last success is shown as "-". The quarantine count and the error part are added only
// when non-zero, so a healthy database gets the short form. The error time is the latest
// failure's, since recordOutcome sets it on every failure.
QString healthLine(const DatabaseHealth &h, const DatabaseCounts &counts) {
    QString s = h.database + QStringLiteral(": poslednja uspešna ") +
                (h.lastSuccess.isValid() ? h.lastSuccess.toString(QStringLiteral("dd.MM. HH:mm")) : QStringLiteral("-")) +
                QStringLiteral(", čeka slanje ") + QString::number(counts.waiting) + QStringLiteral(", neprimenjeno ") +
                QString::number(counts.received);
    if (counts.quarantined > 0) s += QStringLiteral(", u karantinu ") + QString::number(counts.quarantined);
    if (h.failuresInRow > 0)
        s += QStringLiteral("; greška ") + h.lastErrorTime.toString(QStringLiteral("dd.MM. HH:mm")) +
             QStringLiteral(" (") + QString::number(h.failuresInRow) + QStringLiteral("x): ") + h.lastError;
    return s;
}

// Only the Failing state lists names: the databases with failuresInRow above zero, in list order,
// joined by commas.
QString titleSuffix(GlanceState state, const QList<DatabaseHealth> &databases) {
    QString s = stateWords(state);
    if (state != GlanceState::Failing) return s;
    QStringList failing;
    for (const DatabaseHealth &h : databases)
        if (h.failuresInRow > 0) failing << h.database;
    return s + QStringLiteral(": ") + failing.join(QStringLiteral(", "));
}

QString noticeText(Notice notice, const DatabaseHealth &h) {
    switch (notice) {
    case Notice::Failing:
        return QStringLiteral("Replikacija baze ") + h.database + QStringLiteral(" ne uspeva ") +
               QString::number(h.failuresInRow) + QStringLiteral(" ciklusa zaredom: ") + h.lastError;
    case Notice::Recovered:
        return QStringLiteral("Replikacija baze ") + h.database + QStringLiteral(" ponovo radi.");
    case Notice::None:
        break;
    }
    return QString();
}

// Missing keys give invalid times, an empty error and zero failures. lastOk is true only for the
// exact text "ok", and std::max turns a negative stored count into zero.
DatabaseHealth loadHealth(const QString &path, const QString &database) {
    QSettings s(path, QSettings::IniFormat);
    DatabaseHealth h;
    h.database = database;
    h.lastCycle = timeOf(s.value(key(database, "time")));
    h.lastOk = s.value(key(database, "outcome")).toString() == QLatin1String("ok");
    h.lastSuccess = timeOf(s.value(key(database, "last_ok")));
    h.failuresInRow = std::max(0, s.value(key(database, "failures")).toInt());
    // Written by an older version: only the last outcome is known.
    if (!s.contains(key(database, "failures")) && h.lastCycle.isValid() && !h.lastOk) h.failuresInRow = 1;
    // Likewise, without a last_ok key, a successful last cycle is taken as the last success.
    if (!s.contains(key(database, "last_ok")) && h.lastOk) h.lastSuccess = h.lastCycle;
    h.lastError = s.value(key(database, "last_error")).toString();
    h.lastErrorTime = timeOf(s.value(key(database, "last_error_time")));
    return h;
}

// Every field is written each time, so no key keeps a value from an earlier record. sync() asks
// QSettings to write the changes now rather than when s is destroyed.
void saveHealth(const QString &path, const DatabaseHealth &h) {
    QSettings s(path, QSettings::IniFormat);
    const QString &d = h.database;
    s.setValue(key(d, "time"), timeText(h.lastCycle));
    s.setValue(key(d, "outcome"), h.lastOk ? QStringLiteral("ok") : QStringLiteral("failed"));
    s.setValue(key(d, "last_ok"), timeText(h.lastSuccess));
    s.setValue(key(d, "failures"), h.failuresInRow);
    s.setValue(key(d, "last_error"), h.lastError);
    s.setValue(key(d, "last_error_time"), timeText(h.lastErrorTime));
    s.sync();
}

}  // namespace zt::sync
