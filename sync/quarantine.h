// Received archives that fail: how often each failed the same way, and those moved
// to the quarantine folder for an operator.
//
// The record is a small file in the quarantine folder (archive-failures.tsv), not a
// catalog table: it belongs to the files it leads to and lives beside them, an
// operator who clears the folder clears it too, and the catalog, once it exists, is
// never altered. It is written to a new file that replaces the old one.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace zt {

// Failures of one archive in a row, for the same reason, before it is quarantined.
constexpr int kQuarantineAfter = 3;

struct ArchiveFailure {
    QString archive;          // the name the server listed
    QString database;         // the business database it was listed for
    QString reason;           // the last failure, as logged
    int count = 0;            // failures in a row for this reason
    bool quarantined = false; // the downloaded copy is in the quarantine folder
    bool serverDeleted = false;  // "delfile" for it was answered OK
    QString since;            // when it first failed this way (yyyy-MM-dd HH:mm:ss)
};

class ArchiveFailures {
public:
    // Reads the record of `quarantineFolder` (none yet: empty).
    explicit ArchiveFailures(const QString &quarantineFolder);

    QString folder() const { return folder_; }
    QString pathOf(const QString &archive) const { return folder_ + archive; }
    const ArchiveFailure *find(const QString &archive) const;
    // Quarantined archives of `database`, in the order they were quarantined.
    QList<ArchiveFailure> quarantined(const QString &database) const;

    // Counts one more failure; a different reason starts the count again. The count
    // after this failure.
    int note(const QString &archive, const QString &database, const QString &reason);
    void setQuarantined(const QString &archive);
    void setServerDeleted(const QString &archive);
    void forget(const QString &archive);
    // Forgets the failures of `database`'s archives that are not quarantined and no
    // longer listed by the server (gone some other way); whether any was.
    bool forgetUnlisted(const QString &database, const QStringList &listed);

    // Writes the record; false when it cannot be written.
    bool save() const;

private:
    ArchiveFailure *at(const QString &archive);
    QString folder_;
    QList<ArchiveFailure> items_;
};

// Quarantined archives of `database` whose file is still in the folder (`status`).
int quarantinedArchives(const QString &quarantineFolder, const QString &database);

}  // namespace zt
