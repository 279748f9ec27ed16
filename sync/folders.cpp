/*
 * Works out the program's work, archive and quarantine folders, creating them as needed, and
 * offers the file helpers the sync steps use: a write test for a folder, wildcard listing and
 * whole-file reading. The flag g_folderMode is shared state: folderFor sets it on every call, so
 * folderModeFlag reports the mode of the last folder computed. listFiles runs each directory entry
 * through maskMatches, and fileToString picks a decoder from the file's byte-order mark.
 */
#include "sync/folders.h"

#include "core/ansicodec.h"
#include "core/appenv.h"
#include "core/guard.h"
#include "sync/commandline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace zt {

namespace {

std::atomic<bool> g_folderMode{false};

bool tmpOption(const QString &commandLine) {
    return TCommandline(commandLine).getparameter(QLatin1Char('l')) == QLatin1String("1");
}

QString withSlash(QString path) {
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    return path;
}

// Always creates exeDir + "ztrep/" or "arch/", even when option l is "1" and the tmp root is used
// instead. In that mode the work folder is tmpRoot itself and is not created here; the archive
// folder is tmpRoot + "arch/".
QString folderFor(const QString &exeDir, const QString &commandLine, const QString &tmpRoot, bool work) {
    const QString normal = withSlash(exeDir) + (work ? QStringLiteral("ztrep/") : QStringLiteral("arch/"));
    QDir().mkpath(normal);
    if (!tmpOption(commandLine)) {
        g_folderMode = false;
        return normal;
    }
    g_folderMode = true;
    if (work) return withSlash(tmpRoot);
    const QString arch = withSlash(tmpRoot) + QStringLiteral("arch/");
    QDir().mkpath(arch);
    return arch;
}

}  // namespace

bool folderModeFlag() { return g_folderMode; }

QString workFolderFor(const QString &exeDir, const QString &commandLine, const QString &tmpRoot) {
    return folderFor(exeDir, commandLine, tmpRoot, true);
}

QString archiveFolderFor(const QString &exeDir, const QString &commandLine, const QString &tmpRoot) {
    return folderFor(exeDir, commandLine, tmpRoot, false);
}

// Only builds the path: "/opt/zt/arch" becomes "/opt/zt/arch/..", which cleans to "/opt/zt", so
// the result is "/opt/zt/karantin/". quarantineFolderFor also creates it.
QString quarantineFolderPath(const QString &archiveFolder) {
    const QString parent = QDir::cleanPath(withSlash(archiveFolder) + QStringLiteral(".."));
    return withSlash(parent) + QStringLiteral("karantin/");
}

QString quarantineFolderFor(const QString &archiveFolder) {
    const QString folder = quarantineFolderPath(archiveFolder);
    QDir().mkpath(folder);
    return folder;
}

QString workFolder() { return workFolderFor(appEnv().siteDir(), processCommandLine()); }
QString archiveFolder() { return archiveFolderFor(appEnv().siteDir(), processCommandLine()); }

// True only when a test file can be created, fully written, closed and removed. A test file left
// from before must be deleted first; if that deletion fails, the folder counts as not writable.
bool folderWritable(const QString &folder) {
    const QString path = withSlash(folder) + QStringLiteral("ztreptest.txt");
    const QFileInfo old(path);
    if (old.exists() || old.isSymLink()) {
        // A read-only file counts as one that cannot be deleted (even for root).
        if (!old.isSymLink() && !(old.permissions() & QFileDevice::WriteOwner)) return false;
        if (!QFile::remove(path)) return false;
    }
    // Created afresh, never through a link: the folder may be /tmp/.
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes this fail if the name reappeared after the removal above, rather than reusing
    // that file.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    static const char line[] = "test\n";
    const bool written = ::write(fd, line, sizeof line - 1) == static_cast<ssize_t>(sizeof line - 1);
    const bool closed = ::close(fd) == 0;
    const bool removed = QFile::remove(path);
    return written && closed && removed;
}

// Checks the work folder and then the archive folder, and stops at the first one that fails, so
// only that folder is logged.
bool checkFolders(const std::function<void(const QString &)> &log) {
    for (const QString &folder : {workFolder(), archiveFolder()}) {
        if (!folderWritable(folder)) {
            log(QStringLiteral("Nemoguć upis/brisanje u folderu ") + folder +
                QStringLiteral(". Proverite ovlašćenja i/ili postavke antivirusa!"));
            return false;
        }
    }
    return true;
}

bool maskMatches(const QString &mask, const QString &name) {
    // The mask in the form a directory listing matches it: "*" before "." only runs
    // up to the name's last dot, "?" also matches nothing at a dot or the end, and
    // "." before a wildcard also matches the end of a name without extension.
    enum Kind { Lit, Star, DosStar, DosQm, DosDot };
    struct Tok {
        Kind kind;
        QChar ch;
    };
    std::vector<Tok> toks;
    for (int i = 0; i < mask.size(); ++i) {
        const QChar c = mask.at(i);
        const QChar next = i + 1 < mask.size() ? mask.at(i + 1) : QChar();
        if (c == QLatin1Char('*'))
            toks.push_back({next == QLatin1Char('.') ? DosStar : Star, c});
        else if (c == QLatin1Char('?'))
            toks.push_back({DosQm, c});
        else if (c == QLatin1Char('.') && (next == QLatin1Char('*') || next == QLatin1Char('?')))
            toks.push_back({DosDot, c});
        else
            toks.push_back({Lit, c.toCaseFolded()});
    }
    // Dynamic programming from the end of both strings, which keeps every star linear, with no
    // backtracking. Only at(m, n) starts true, because an exhausted mask matches only an exhausted
    // name. Letters are compared case-folded, so "A.TXT" matches "*.txt".
    const int m = static_cast<int>(toks.size());
    const int n = name.size();
    const int lastDot = name.lastIndexOf(QLatin1Char('.'));
    // ok[i][j]: tokens from i on match the name from j on.
    std::vector<char> ok(static_cast<size_t>(m + 1) * (n + 1), 0);
    auto at = [&](int i, int j) -> char & { return ok[static_cast<size_t>(i) * (n + 1) + j]; };
    at(m, n) = 1;
    const QChar dot(QLatin1Char('.'));
    for (int i = m - 1; i >= 0; --i) {
        for (int j = n; j >= 0; --j) {
            const bool more = j < n;
            bool r = false;
            switch (toks[i].kind) {
            case Lit: r = more && name.at(j).toCaseFolded() == toks[i].ch && at(i + 1, j + 1); break;
            case Star: r = at(i + 1, j) || (more && at(i, j + 1)); break;
            // A star before "." may not eat the name's last dot. "*.txt" against "a.b.txt" eats
            // "a.b", which includes the first dot, and then matches ".txt".
            case DosStar: r = at(i + 1, j) || (more && j != lastDot && at(i, j + 1)); break;
            case DosQm: r = (more && name.at(j) != dot) ? at(i + 1, j + 1) : at(i + 1, j); break;
            // With "*.*", the name "abc" still matches: the star takes "abc", the dot token
            // matches the end of the name, and the last star matches nothing.
            case DosDot: r = (more && name.at(j) == dot && at(i + 1, j + 1)) || (!more && at(i + 1, j)); break;
            }
            at(i, j) = r;
        }
    }
    return at(0, 0);
}

// Returns bare names, not paths, and an empty list when the folder cannot be opened. A mask
// without "/" is looked up in "./". A mask like "*" also returns "." and "..", so callers filter
// by prefix or suffix.
QStringList listFiles(const QString &maskWithFolder) {
    const int slash = maskWithFolder.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash >= 0 ? maskWithFolder.left(slash + 1) : QStringLiteral("./");
    const QString mask = maskWithFolder.mid(slash + 1);
    QStringList names;
    // readdir rather than QDir: every entry, "." and ".." too, whatever its kind.
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return names;
    while (const dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (maskMatches(mask, name)) names << name;
    }
    ::closedir(dir);
    // Names within one folder differ, so ordering by name alone gives the listing's
    // order; compared by UTF-16 code units, not by locale.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(), b.utf16() + b.size());
    });
    return names;
}

// Throws Failure when the file cannot be opened or read. Otherwise it returns the text, decoded by
// its byte-order mark, or as ANSI when there is none.
QString fileToString(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("Cannot open file \"%1\". %2").arg(path, f.errorString()));
    QByteArray bytes;
    constexpr qint64 kPiece = 1 << 20;
    // A read error also returns an empty piece, so the loop ends either way; f.error() below tells
    // the two cases apart.
    for (;;) {
        const QByteArray piece = f.read(kPiece);
        if (piece.isEmpty()) break;
        bytes += piece;
    }
    if (f.error() != QFileDevice::NoError)
        throw Failure(QStringLiteral("Cannot read file \"%1\". %2").arg(path, f.errorString()));
    auto decode = [&bytes](QStringConverter::Encoding enc, int bom) {
        // The mark is cut off here; a second one would be text.
        QStringDecoder dec(enc, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
        return QString(dec(QByteArrayView(bytes).sliced(bom)));
    };
    if (bytes.startsWith("\xEF\xBB\xBF")) return decode(QStringConverter::Utf8, 3);
    // UTF-8 is tested first, and its three-byte mark never begins with FF or FE, so the checks
    // cannot overlap.
    if (bytes.startsWith("\xFF\xFE")) return decode(QStringConverter::Utf16LE, 2);
    if (bytes.startsWith("\xFE\xFF")) return decode(QStringConverter::Utf16BE, 2);
    return decodeAnsi(bytes);
}

}  // namespace zt
