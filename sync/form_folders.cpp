// The work and archive folders, the listing, the packed-stream reader and the
// archive of sent files: the window's methods.
#include "app/mainunit.h"

#include "sync/archive.h"
#include "sync/folders.h"
#include "sync/received.h"

#include "core/guard.h"
#include "core/prompt.h"

#include <QDateEdit>
#include <QFile>
#include <QTabWidget>

QString TZTReplicationForm::myworkfolder() { return zt::workFolder(); }

QString TZTReplicationForm::myarchivefolder() { return zt::archiveFolder(); }

bool TZTReplicationForm::mycheckfolders() {
    return zt::checkFolders([this](const QString &line) { mylog(line); });
}

// Appends to the caller's list instead of replacing it, so names already in `list` stay ahead of
// the sorted listing.
void TZTReplicationForm::mylistfiles(const QString &mask, QStringList &list) { list << zt::listFiles(mask); }

QString TZTReplicationForm::myfiletostring(const QString &path) { return zt::fileToString(path); }

void TZTReplicationForm::myunpackstream(const QString &path, const QString &destFolder) {
    zt::unpackStream(path, destFolder, [this](const QString &line) { mylog(line); });
}

void TZTReplicationForm::myarchivefile(const QString &path) {
    zt::archiveSentFile(path, myarchivefolder(), QDate::currentDate(), [this](const QString &line) { mylog(line); });
}

void TZTReplicationForm::Button12Click() {
    {
        // The scope lives only inside this block, so it is released before mystartsyncnow(); the
        // cycle then opens its own scope on actionMark.
        zt::ActionScope scope(actionMark, QStringLiteral("slanje iz arhive"), [this](const QString &l) { mylog(l); });
        if (!scope) return;
        // Declining the question ends the click: nothing is copied and no cycle starts.
        if (!zt::prompter().askYesNo(windowTitle(), QStringLiteral("Potvrdite naknadno slanje podataka arhive od "
                                                                   "izabranog datuma do danas ?")))
            return;
        // Archives from the chosen date on are copied into the work folder, where the cycle
        // started below picks them up.
        zt::copyArchivesSince(myarchivefolder(), myworkfolder(), DateTimePicker1->date());
        PageControl1->setCurrentWidget(TabSheet1);
    }
    // the cycle that follows holds the mark itself
    mystartsyncnow();
}
