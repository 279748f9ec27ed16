/*
 * Keeps a per-folder list of archives that failed. The list is loaded from a TSV file when the
 * object is built, changed in memory by note, setQuarantined, setServerDeleted and the forget
 * methods, and written back only by save. Entries are found by archive name with a linear search,
 * and note adds one only when that name is not yet present. The file is a header line, then one
 * tab-separated line of seven fields per archive. save writes it through QSaveFile, or removes it
 * when the list is empty.
 */
#include "sync/quarantine.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

namespace zt {

namespace {
const char kRecordName[] = "archive-failures.tsv";
// Its column order matches both the parser in the constructor and save.
const char kHeader[] = "archive\tdatabase\tcount\tquarantined\tserver_deleted\tsince\treason\n";

// One field of a line: no TAB or line break can split it.
QString field(QString text) {
    // Tabs and line breaks become spaces, so a value can never add a column or a line to the file.
    for (QChar &c : text)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
    return text;
}

QString withSlash(QString path) {
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    return path;
}
}  // namespace

ArchiveFailures::ArchiveFailures(const QString &quarantineFolder) : folder_(withSlash(quarantineFolder)) {
    QFile f(folder_ + QLatin1String(kRecordName));
    if (!f.open(QIODevice::ReadOnly)) return;
    const QList<QByteArray> lines = f.readAll().split('\n');
    // Starts at 1 to skip the header. Lines with fewer than seven fields or an empty archive name,
    // such as the empty piece after the final newline, are skipped. Fields after the sixth are
    // joined with spaces into the reason.
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList p = QString::fromUtf8(lines[i]).split(QLatin1Char('\t'));
        if (p.size() < 7 || p[0].isEmpty()) continue;
        ArchiveFailure a;
        a.archive = p[0];
        a.database = p[1];
        // A count that is not a number reads as 0; only the text "1" sets either flag.
        a.count = p[2].toInt();
        a.quarantined = p[3] == QLatin1String("1");
        a.serverDeleted = p[4] == QLatin1String("1");
        a.since = p[5];
        a.reason = p.mid(6).join(QLatin1Char(' '));
        items_ << a;
    }
}

ArchiveFailure *ArchiveFailures::at(const QString &archive) {
    for (ArchiveFailure &a : items_)
        if (a.archive == archive) return &a;
    return nullptr;
}

const ArchiveFailure *ArchiveFailures::find(const QString &archive) const {
    // Reuses the non-const lookup and hands back the result as const.
    return const_cast<ArchiveFailures *>(this)->at(archive);
}

QList<ArchiveFailure> ArchiveFailures::quarantined(const QString &database) const {
    QList<ArchiveFailure> out;
    for (const ArchiveFailure &a : items_)
        if (a.quarantined && a.database == database) out << a;
    return out;
}

int ArchiveFailures::note(const QString &archive, const QString &database, const QString &reason) {
    ArchiveFailure *a = at(archive);
    if (!a) {
        items_ << ArchiveFailure{archive, database, QString(), 0, false, false, QString()};
        a = &items_.last();
    }
    // Compares against the cleaned reason, which is the stored form. A new entry starts with an
    // empty reason, so its first note with a non-empty reason resets the count and stamps since.
    // Three notes with one reason return 1, 2, 3, and a fourth with another reason returns 1.
    if (a->reason != field(reason)) {
        a->count = 0;
        a->since = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    a->reason = field(reason);
    // The database is replaced by the latest caller's value.
    a->database = database;
    return ++a->count;
}

void ArchiveFailures::setQuarantined(const QString &archive) {
    if (ArchiveFailure *a = at(archive)) a->quarantined = true;
}

void ArchiveFailures::setServerDeleted(const QString &archive) {
    if (ArchiveFailure *a = at(archive)) a->serverDeleted = true;
}

void ArchiveFailures::forget(const QString &archive) {
    // The i-- after removeAt re-checks the slot the next item moved into, so every matching entry
    // is removed, even adjacent ones.
    for (int i = 0; i < items_.size(); ++i)
        if (items_[i].archive == archive) items_.removeAt(i--);
}

bool ArchiveFailures::forgetUnlisted(const QString &database, const QStringList &listed) {
    const qsizetype before = items_.size();
    // Quarantined entries are never removed here, listed or not.
    for (int i = 0; i < items_.size(); ++i)
        if (!items_[i].quarantined && items_[i].database == database && !listed.contains(items_[i].archive))
            items_.removeAt(i--);
    return items_.size() != before;
}

bool ArchiveFailures::save() const {
    const QString path = folder_ + QLatin1String(kRecordName);
    // An empty list means no file: this succeeds if the file is already absent or is removed.
    if (items_.isEmpty()) return !QFile::exists(path) || QFile::remove(path);
    QByteArray text(kHeader);
    for (const ArchiveFailure &a : items_)
        text += (QStringList{field(a.archive), field(a.database), QString::number(a.count),
                             a.quarantined ? QStringLiteral("1") : QStringLiteral("0"),
                             a.serverDeleted ? QStringLiteral("1") : QStringLiteral("0"), field(a.since), a.reason}
                     .join(QLatin1Char('\t')) +
                 QLatin1Char('\n'))
                    .toUtf8();
    // QSaveFile writes to a temporary file and replaces the record only on commit, so a failed
    // write leaves the old record in place.
    QSaveFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(text) == text.size() && out.commit();
}

// Counts only entries whose file still exists, so archives removed from the folder are not counted
// even while the record lists them.
int quarantinedArchives(const QString &quarantineFolder, const QString &database) {
    const ArchiveFailures record(quarantineFolder);
    int n = 0;
    for (const ArchiveFailure &a : record.quarantined(database))
        if (QFile::exists(record.pathOf(a.archive))) ++n;
    return n;
}

}  // namespace zt
