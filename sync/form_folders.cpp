// The work and archive folders, the listing, the packed-stream reader and the
// archive of sent files: the window's methods.
#include "app/mainunit.h"

#include "sync/archive.h"
#include "sync/folders.h"
#include "sync/packedstream.h"

#include "app/guard.h"
#include "app/prompt.h"

#include <QDateEdit>
#include <QFile>
#include <QTabWidget>

QString TZTReplicationForm::myworkfolder() { return zt::workFolder(); }

QString TZTReplicationForm::myarchivefolder() { return zt::archiveFolder(); }

bool TZTReplicationForm::mycheckfolders() {
    return zt::checkFolders([this](const QString &line) { mylog(line); });
}

void TZTReplicationForm::mylistfiles(const QString &mask, QStringList &list) { list << zt::listFiles(mask); }

QString TZTReplicationForm::myfiletostring(const QString &path) { return zt::fileToString(path); }

void TZTReplicationForm::myunpackstream(const QString &path, const QString &destFolder) {
    bool opened = false;
    // Entry names are UTF-8, as the server writes them; on this system that is
    // also how the file names are stored, so they pass through as bytes.
    zt::unpackPackedFile(
        QFile::encodeName(path).toStdString(), QFile::encodeName(destFolder).toStdString(),
        [this](const std::string &name) {
            mylog(QStringLiteral("Preskačem fajl sa nedozvoljenim imenom: ") + QString::fromStdString(name));
        },
        &opened);
    // Damage inside the stream is not reported: what was written stays.
    if (!opened) throw zt::Failure(QStringLiteral("Cannot open file \"%1\".").arg(path));
}

void TZTReplicationForm::myarchivefile(const QString &path) {
    zt::archiveSentFile(path, myarchivefolder(), QDate::currentDate(), [this](const QString &line) { mylog(line); });
}

void TZTReplicationForm::Button12Click() {
    {
        zt::ActionScope scope(actionMark, QStringLiteral("slanje iz arhive"), [this](const QString &l) { mylog(l); });
        if (!scope) return;
        if (!zt::prompter().askYesNo(windowTitle(), QStringLiteral("Potvrdite naknadno slanje podataka arhive od "
                                                                   "izabranog datuma do danas ?")))
            return;
        zt::copyArchivesSince(myarchivefolder(), myworkfolder(), DateTimePicker1->date());
        PageControl1->setCurrentWidget(TabSheet1);
    }
    // the cycle that follows holds the mark itself
    mystartsyncnow();
}
