// Thin RAII layer over MariaDB Connector/C.
//
// One statement per call (multi-statements stay off, so a failing statement is never
// hidden behind a later one). Values from users travel as bound parameters; names
// that come from the server itself are spliced by the caller (quoteName helps).
// A failed statement throws DbError carrying the server's error number and text.
// Reconnecting re-runs nothing: callers run their session statements themselves.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QStringList>
#include <stdexcept>
#include <functional>
#include <memory>

struct st_mysql;
struct st_mysql_stmt;

namespace zt {

class DbError : public std::runtime_error {
public:
    DbError(unsigned code, const QString &message, const QString &sql = QString());
    unsigned code() const { return code_; }
    QString message() const { return message_; }
    QString sql() const { return sql_; }
private:
    unsigned code_;
    QString message_;
    QString sql_;
};

// Well-known server and client error numbers.
namespace dberr {
constexpr unsigned DuplicateKey = 1062;
constexpr unsigned Syntax = 1064;
constexpr unsigned NoSuchTable = 1146;
constexpr unsigned AccessDenied = 1045;
constexpr unsigned UnknownDatabase = 1049;
constexpr unsigned NoServer = 2002;
constexpr unsigned ServerGone = 2006;
constexpr unsigned OutfileExists = 1086;
constexpr unsigned LockWaitTimeout = 1205;  // a row lock (InnoDB) or a table's metadata lock
// A deadlock; on a Galera node also a transaction that lost certification against a
// write of another node (the whole transaction is rolled back).
constexpr unsigned Deadlock = 1213;
}

// A result set fully read into memory. Cells are NULL (invalid QVariant) or the
// bytes the server sent, decoded as UTF-8 text by value()/text().
class DbResult {
public:
    int rowCount() const { return rows_.size(); }
    int columnCount() const { return columns_.size(); }
    const QStringList &columns() const { return columns_; }
    int columnIndex(const QString &name) const;  // case-insensitive, -1 when absent
    bool isNull(int row, int col) const { return !rows_[row][col].has_value(); }
    QByteArray bytes(int row, int col) const;
    QString text(int row, int col) const;                    // NULL reads ""
    QString text(int row, const QString &column) const;
    QVariant value(int row, int col) const;                  // NULL is an invalid QVariant
    qlonglong toLongLong(int row, int col, qlonglong dflt = 0) const;
    bool empty() const { return rows_.isEmpty(); }

    // filled by Connection
    QStringList columns_;
    QVector<QVector<std::optional<QByteArray>>> rows_;
};

// A bound value of raw bytes in the connection's character set, for text read from
// files: the server converts it to a text column's character set and stores it
// unchanged in a binary column. (A QString would lose bytes that are not utf8, a
// QByteArray binds as binary and would skip the conversion.)
struct ConnectionText {
    QByteArray bytes;
};

struct DbParams {
    QString host = QStringLiteral("127.0.0.1");
    unsigned port = 3306;
    QString user = QStringLiteral("oper");
    QString password;
    QString database;           // may be empty
    // The database may be missing on the server: the connection then opens without
    // a current database instead of failing.
    bool databaseOptional = false;
    QString unixSocket;         // used when set (tests); else TCP
    unsigned connectTimeoutSec = 10;
    // The only folder LOAD DATA LOCAL may read from: a regular file directly in it.
    // Empty refuses every LOCAL load, so a server cannot ask for any other file.
    QString localInfileFolder;
    // Bound on waiting for another session's row or table lock (the server's
    // default metadata-lock wait is a day); 0 keeps the server's defaults.
    unsigned lockWaitTimeoutSec = 20;
};

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    DbParams &params() { return params_; }
    const DbParams &params() const { return params_; }

    // Connects with the current params. Returns false and keeps the error on failure.
    bool open();
    void close();
    bool isOpen() const { return handle_ != nullptr; }
    // Connect unless already open.
    bool ensureOpen() { return isOpen() || open(); }
    unsigned lastErrorCode() const { return lastCode_; }
    QString lastErrorText() const { return lastText_; }

    // Runs one statement. Without params the text protocol is used (any statement,
    // including LOAD DATA LOCAL and CREATE TRIGGER); with params it is prepared and
    // the values are bound (QVariant null/invalid binds NULL).
    void exec(const QString &sql, const QVariantList &params = {});
    DbResult query(const QString &sql, const QVariantList &params = {});
    // Runs one statement given as bytes, read by the server in the session's
    // character_set_client (text written in another character set than utf8).
    void execBytes(const QByteArray &sql);
    // Runs and swallows a failure, for the schema steps whose failure is expected.
    bool tryExec(const QString &sql, const QVariantList &params = {});

    // A statement run outside a transaction that ends in a deadlock (dberr::Deadlock)
    // is run again, up to `times` more, after a short pause; `onRetry` (if set) is
    // told of each. Inside a transaction the error goes to the caller, who must run
    // the whole transaction again.
    void retryDeadlocks(int times, std::function<void()> onRetry = {});
    // The server says a transaction is open on this connection.
    bool inTransaction() const;

    qulonglong affectedRows() const { return affected_; }
    qulonglong lastInsertId() const { return insertId_; }
    void selectDatabase(const QString &db);   // USE, throws on failure
    QString currentDatabase();

    // The wrapped handle, for the rare call the wrapper does not cover.
    st_mysql *handle() const { return handle_; }

private:
    DbResult run(const QString &sql, const QVariantList &params, bool wantRows);
    DbResult runText(const QByteArray &sql, bool wantRows);
    DbResult runPrepared(const QByteArray &sql, const QVariantList &params, bool wantRows);
    [[noreturn]] void fail(const QString &sql);

    DbParams params_;
    st_mysql *handle_ = nullptr;
    unsigned lastCode_ = 0;
    QString lastText_;
    qulonglong affected_ = 0;
    qulonglong insertId_ = 0;
    int deadlockRetries_ = 0;
    std::function<void()> onDeadlockRetry_;
};

// One statement prepared once and run many times with whole-number parameters
// (a replay runs the same template for every row). Throws DbError like exec().
class PreparedStatement {
public:
    PreparedStatement(Connection &c, const QString &sql);
    ~PreparedStatement();
    PreparedStatement(const PreparedStatement &) = delete;
    PreparedStatement &operator=(const PreparedStatement &) = delete;
    void exec(const QVector<qlonglong> &values);
    QString sql() const { return sql_; }

private:
    st_mysql_stmt *stmt_ = nullptr;
    QString sql_;
    unsigned params_ = 0;
};

// `name` with backquotes doubled, inside backquotes.
QString quoteName(const QString &name);
// 'text' as a SQL string literal with backslash escapes (for places a bound value
// cannot go, such as the file name of SELECT ... INTO OUTFILE).
QString quoteString(const QString &text);

}  // namespace zt

Q_DECLARE_METATYPE(zt::ConnectionText)
