// What arrives from the replication server: file names from its list, zip
// archives of change files and packed streams, all written into the work folder
// under bare names only.
#pragma once

#include <QString>
#include <functional>

namespace zt {

using LineLog = std::function<void(const QString &)>;

// Longest file name accepted, in UTF-8 bytes (what the file system takes).
constexpr int kMaxReceivedName = 255;
// Most bytes one zip archive may unpack to, over all its entries.
constexpr qint64 kMaxZipTotal = qint64(4) << 30;

// Why `name` is not a bare file name we may create or ask for; empty when it is.
QString receivedNameProblem(const QString &name);
// `name` with control characters shown as "?", for a log line.
QString printableName(const QString &name);

struct ZipExtract {
    int extracted = 0;   // entries written
    QString error;       // the archive cannot be read, or it grew past the bound
};
// Extracts every entry of the zip archive at `path` into `destFolder` under its
// name: entries whose names carry folders or are refused otherwise, links, and
// entries whose file exists already are passed over (refusals logged).
ZipExtract extractZip(const QString &path, const QString &destFolder, const LineLog &log,
                      qint64 maxTotal = kMaxZipTotal);

// Unpacks the packed stream at `path` into `destFolder` (myunpackstream); throws
// zt::Failure when the file cannot be opened.
void unpackStream(const QString &path, const QString &destFolder, const LineLog &log);

}  // namespace zt
