/*
 * Writes the program's time-stamped log lines into a size-bounded file that several processes may
 * share, and reads them back filtered by time. append builds the stamped block first; openCurrent
 * and lockCurrent then get a descriptor for the file the path names now, with an exclusive flock
 * on it. rotate runs when the block would pass maxBytes_, and the lock is released after the
 * write. fd_ stays open between appends. readLog keeps or drops lines by the stamps that stampOf
 * reads.
 */
#include "app/logfile.h"

#include "core/appenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zt {

namespace {
const QString kStampFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
// The length of a formatted kStampFormat: 4+1+2+1+2 for the date, one space, 2+1+2+1+2 for the
// time, 19 characters in all.
constexpr int kStampLength = 19;

// write may take fewer bytes than asked, so the loop goes on with the rest; a zero or negative
// return gives false, and part of the block may stay unwritten.
bool writeAll(int fd, const QByteArray &bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

QDateTime stampOf(const QString &line) {
    // A line counts as stamped only when its first 19 characters parse as a stamp and character 19
    // is the space that append puts after it; a line shorter than 20 characters gives an invalid
    // QDateTime.
    if (line.size() < kStampLength + 1 || line[kStampLength] != QLatin1Char(' ')) return {};
    return QDateTime::fromString(line.left(kStampLength), kStampFormat);
}
}  // namespace

LogFile::LogFile(QString path, qint64 maxBytes, int keep)
    : path_(std::move(path)), maxBytes_(std::max<qint64>(maxBytes, 1024)), keep_(std::max(keep, 1)) {}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

QStringList LogFile::files() const {
    QStringList out;
    for (int i = keep_ - 1; i >= 1; --i) {
        const QString older = path_ + QLatin1Char('.') + QString::number(i);
        if (QFileInfo::exists(older)) out << older;
    }
    if (QFileInfo::exists(path_)) out << path_;
    return out;
}

bool LogFile::openCurrent() {
    // Another process may have rotated the file away since it was opened.
    if (fd_ >= 0) {
        struct stat open {}, named {};
        // The same inode and device show that the open descriptor is still the file the path
        // names; otherwise it is closed and the path is opened afresh.
        if (::fstat(fd_, &open) == 0 && ::stat(QFile::encodeName(path_).constData(), &named) == 0 &&
            open.st_ino == named.st_ino && open.st_dev == named.st_dev)
            return true;
        ::close(fd_);
        fd_ = -1;
    }
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    fd_ = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    return fd_ >= 0;
}

bool LogFile::lockCurrent() {
    // The lock is on the open file: when another process rotated it away meanwhile,
    // lock the new one instead.
    for (int tries = 0; tries < 5; ++tries) {
        // flock waits until another process unlocks, and that process may have rotated the file
        // meanwhile, so the names are compared again; after five mismatches the append gives up.
        if (!openCurrent() || ::flock(fd_, LOCK_EX) != 0) return false;
        struct stat open {}, named {};
        if (::fstat(fd_, &open) == 0 && ::stat(QFile::encodeName(path_).constData(), &named) == 0 &&
            open.st_ino == named.st_ino && open.st_dev == named.st_dev)
            return true;
        ::flock(fd_, LOCK_UN);
    }
    return false;
}

void LogFile::rotate() {
    const QByteArray base = QFile::encodeName(path_);
    // The files move from the highest number down, so each moves before the one below takes its
    // name: with keep 3, path.1 becomes path.2 over the old one, then path becomes path.1.
    for (int i = keep_ - 1; i >= 1; --i) {
        const QByteArray to = base + '.' + QByteArray::number(i);
        const QByteArray from = i == 1 ? base : base + '.' + QByteArray::number(i - 1);
        ::rename(from.constData(), to.constData());  // the oldest is replaced, so it goes
    }
    if (keep_ == 1) ::truncate(base.constData(), 0);
}

void LogFile::append(const QString &text, const QDateTime &when) {
    if (!openCurrent()) return;
    const QByteArray stamp = when.toString(kStampFormat).toUtf8() + ' ';
    QByteArray bytes;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        bytes += stamp + line.toUtf8() + '\n';
    }
    if (!lockCurrent()) return;
    // Rotated before a write that would pass the bound, so the current file always
    // holds the newest lines and stays within it (unless one text alone is larger).
    struct stat st {};
    // Example: with maxBytes_ 1048576, a file of 1048500 bytes and a 100-byte block make 1048600,
    // so the file rotates first. An empty file never rotates, so a single oversized block is still
    // written.
    if (::fstat(fd_, &st) == 0 && st.st_size > 0 && st.st_size + bytes.size() > maxBytes_) {
        rotate();
        // After the renames, fd_ still points at the file now called path.1, so it is dropped and
        // the new path is opened and locked. With keep 1 the truncated file is the same one, and
        // O_APPEND writes from its new end.
        if (keep_ > 1) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
            fd_ = -1;
            if (!lockCurrent()) return;
        }
    }
    writeAll(fd_, bytes);
    ::flock(fd_, LOCK_UN);
}

QString programLogPath() { return appEnv().stateDir + QStringLiteral("/ztreplication.log"); }

LogFile &programLog() {
    // The log is made on first use, and again whenever the state folder, and so the path, has
    // changed.
    static std::unique_ptr<LogFile> log;
    const QString path = programLogPath();
    if (!log || log->path() != path) log = std::make_unique<LogFile>(path);
    return *log;
}

std::optional<QDateTime> parseSince(const QString &textIn, const QDateTime &now) {
    const QString text = textIn.trimmed();
    static const QRegularExpression age(QStringLiteral("^(\\d{1,6})([smhd])$"));
    const auto m = age.match(text);
    if (m.hasMatch()) {
        // The age has at most six digits, so the product stays small; "90m", for example, gives
        // 5400 seconds before now.
        const qint64 n = m.captured(1).toLongLong();
        const QChar unit = m.captured(2).at(0);
        const qint64 seconds = unit == QLatin1Char('s') ? n
                               : unit == QLatin1Char('m') ? n * 60
                               : unit == QLatin1Char('h') ? n * 3600
                                                          : n * 86400;
        return now.addSecs(-seconds);
    }
    QString t = text;
    t.replace(QLatin1Char('T'), QLatin1Char(' '));
    for (const char *format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd"}) {
        const QDateTime d = QDateTime::fromString(t, QLatin1String(format));
        if (d.isValid()) return d;
    }
    for (const char *format : {"HH:mm:ss", "HH:mm"}) {
        const QTime time = QTime::fromString(t, QLatin1String(format));
        if (time.isValid()) return QDateTime(now.date(), time);
    }
    return std::nullopt;
}

QStringList readLog(const QStringList &files, const QDateTime &since) {
    QStringList out;
    bool keep = !since.isValid();
    for (const QString &path : files) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        while (!f.atEnd()) {
            QString line = QString::fromUtf8(f.readLine());
            if (line.endsWith(QLatin1Char('\n'))) line.chop(1);
            const QDateTime stamp = stampOf(line);
            // Only a stamped line changes keep, so a line without a stamp follows the decision
            // made for the last stamped line, even across the end of a file.
            if (stamp.isValid()) keep = !since.isValid() || stamp >= since;
            if (keep) out << line;
        }
    }
    return out;
}

}  // namespace zt
