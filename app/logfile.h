// The log with times: every log line of the program also goes, with its date and
// time, into a file under the user's state folder, whatever the folder options say.
// The file is bounded: past maxBytes it becomes ".1" (the older ones move up, the
// oldest goes), so the history never takes more than about keep * maxBytes.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace zt {

class LogFile {
public:
    // `path`: the current file; older ones are path.1 (newest) .. path.(keep-1).
    explicit LogFile(QString path, qint64 maxBytes = 1 << 20, int keep = 5);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // One log text (several lines when it holds line breaks), each line stamped
    // "yyyy-MM-dd HH:mm:ss ". Several processes may append at once (the window and a
    // command-line run): appends and rotation happen under a lock on the file.
    // Failures are ignored: the log never stops the program.
    void append(const QString &text, const QDateTime &when = QDateTime::currentDateTime());

    QString path() const { return path_; }
    // Every file of the log, oldest first.
    QStringList files() const;

private:
    bool openCurrent();
    bool lockCurrent();
    void rotate();
    QString path_;
    qint64 maxBytes_;
    int keep_;
    int fd_ = -1;
};

// The log file of the program: ztreplication.log in the user's state folder.
QString programLogPath();
LogFile &programLog();

// TIME of `log --since`: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (or with a T),
// "HH:MM[:SS]" today, or an age "N" + s/m/h/d before `now`. nullopt when unreadable.
std::optional<QDateTime> parseSince(const QString &text, const QDateTime &now = QDateTime::currentDateTime());

// The lines of `files` (oldest first) stamped at or after `since` (all when null).
// A line without a readable stamp goes with the line before it.
QStringList readLog(const QStringList &files, const QDateTime &since);

}  // namespace zt
