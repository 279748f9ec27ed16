// Start on login: an XDG autostart desktop entry in the user's autostart folder,
// "<title>.desktop", starting the executable by its full path.
#pragma once

#include <QString>

namespace zt {

struct AutostartEntry {
    QString dir;       // the autostart folder (created when missing)
    QString exePath;   // full path of the program to start
    QString title;     // entry name and file name
    QString iconPath;  // an image file; empty for none
};

// The desktop entry's text. The path is quoted for the Exec key, so spaces, quotes,
// '$', '%' and backslashes in it stay part of the path.
QString autostartEntryText(const AutostartEntry &entry);
QString autostartEntryPath(const AutostartEntry &entry);

// Writes (overwriting) the entry. Returns the status of the last step it ran:
// 0 on success, else the failing step's error (a QFileDevice::FileError, or -1 when
// the folder could not be created). Never removes anything.
int writeAutostartEntry(const AutostartEntry &entry);

}  // namespace zt
