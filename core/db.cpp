/*
 * Wraps the MariaDB client library: Connection owns one MYSQL handle and runs each statement
 * either as plain text or as a prepared statement with bound values. Any result set is copied into
 * a DbResult of optional byte cells. Failures become a DbError carrying the server or client error
 * number. run sits between the public calls and the two runners, and it repeats a deadlocked
 * statement that is not inside a transaction. LOAD DATA LOCAL is served by this file's own
 * callbacks, which are limited to one folder. PreparedStatement keeps a whole-number template
 * ready for repeated runs.
 */
#include "core/db.h"

#include <mysql.h>
#include <errmsg.h>
#include <sodium.h>
#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zt {

// The message also goes to runtime_error as a std::string, so what() gives the same text.
DbError::DbError(unsigned code, const QString &message, const QString &sql)
    : std::runtime_error(message.toStdString()), code_(code), message_(message), sql_(sql) {}

// A linear scan: with two columns of the same name, the first one wins.
int DbResult::columnIndex(const QString &name) const {
    for (int i = 0; i < columns_.size(); ++i)
        if (columns_[i].compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

// row and col must be in range, since nothing is checked. A NULL cell reads as empty bytes, so a
// caller that must tell NULL from '' asks isNull.
QByteArray DbResult::bytes(int row, int col) const {
    const auto &cell = rows_[row][col];
    return cell ? *cell : QByteArray();
}

QString DbResult::text(int row, int col) const { return QString::fromUtf8(bytes(row, col)); }

// An unknown column throws DbError with code 0 instead of returning an empty text.
QString DbResult::text(int row, const QString &column) const {
    int c = columnIndex(column);
    if (c < 0) throw DbError(0, QStringLiteral("Unknown column %1").arg(column));
    return text(row, c);
}

// A non-NULL cell always comes back as a string QVariant, even for numeric columns, because both
// runners keep the text the server sent.
QVariant DbResult::value(int row, int col) const {
    if (isNull(row, col)) return QVariant();
    return QVariant(text(row, col));
}

// For example " 42 " gives 42 after trimming, while "4.5", "abc" or NULL give dflt.
qlonglong DbResult::toLongLong(int row, int col, qlonglong dflt) const {
    if (isNull(row, col)) return dflt;
    bool ok = false;
    qlonglong v = bytes(row, col).trimmed().toLongLong(&ok);
    return ok ? v : dflt;
}

namespace {

// LOAD DATA LOCAL reads through these instead of the library's own reader, which
// would open whatever path the server's request names.
struct LocalInfile {
    // The state of one LOCAL load: the open file and the message that localInfileError reports.
    QFile file;
    QString error;
};

// The library calls this with the file name from the server's request, and userdata is the
// &params_ registered in open. The file is accepted only when its canonical path is a regular file
// lying directly in the canonical localInfileFolder and the name itself is not a symlink. Example:
// with folder /w, "/w/a.txt" opens, while "/w/sub/a.txt" is refused because its folder is /w/sub,
// and a name that does not exist is refused because its canonical path is empty.
int localInfileInit(void **ptr, const char *filename, void *userdata) {
    // Allocated before any check, so that a refusal still has a state holding its message for
    // localInfileError.
    auto *state = new LocalInfile;
    *ptr = state;
    const QString folder = static_cast<const DbParams *>(userdata)->localInfileFolder;
    const QFileInfo wanted(QString::fromUtf8(filename));
    const QString dir = folder.isEmpty() ? QString() : QDir(folder).canonicalPath();
    const QString real = wanted.canonicalFilePath();
    if (dir.isEmpty() || real.isEmpty() || wanted.isSymLink() || !QFileInfo(real).isFile() ||
        QFileInfo(real).absolutePath() != dir) {
        state->error = QStringLiteral("LOCAL INFILE refused: ") + QString::fromUtf8(filename);
        return 1;
    }
    state->file.setFileName(real);
    if (!state->file.open(QIODevice::ReadOnly)) {
        state->error = QStringLiteral("Cannot read ") + real + QStringLiteral(": ") + state->file.errorString();
        return 1;
    }
    return 0;
}

// Returns the bytes read: 0 ends the file, and a negative count reports a read error whose text is
// saved for localInfileError.
int localInfileRead(void *ptr, char *buf, unsigned int len) {
    auto *state = static_cast<LocalInfile *>(ptr);
    const qint64 n = state->file.read(buf, len);
    if (n < 0) state->error = state->file.errorString();
    return int(n);
}

void localInfileEnd(void *ptr) { delete static_cast<LocalInfile *>(ptr); }

// The message is cut to len-1 bytes and NUL-terminated; with len 10 and a 30-byte message, 9 bytes
// are copied. A null ptr gives a fixed text.
int localInfileError(void *ptr, char *msg, unsigned int len) {
    const QByteArray text = ptr ? static_cast<LocalInfile *>(ptr)->error.toUtf8() : QByteArray("LOCAL INFILE failed");
    if (len) {
        const unsigned n = std::min<unsigned>(len - 1, unsigned(text.size()));
        std::memcpy(msg, text.constData(), n);
        msg[n] = 0;
    }
    return CR_UNKNOWN_ERROR;
}

// 0 gives empty bytes and no init command. 20 gives "set session lock_wait_timeout=20,
// innodb_lock_wait_timeout=20", which covers table metadata locks and InnoDB row locks.
QByteArray lockWaitStatement(unsigned seconds) {
    if (seconds == 0) return QByteArray();
    const QByteArray n = QByteArray::number(seconds);
    return "set session lock_wait_timeout=" + n + ", innodb_lock_wait_timeout=" + n;
}
}  // namespace

Connection::Connection() = default;
Connection::~Connection() { close(); }

// Closes any earlier handle first, so a failed open leaves the connection closed, with
// lastErrorCode and lastErrorText describing the last attempt.
bool Connection::open() {
    close();
    const QByteArray host = params_.host.toUtf8(), user = params_.user.toUtf8(),
                     db = params_.database.toUtf8(), sock = params_.unixSocket.toUtf8();
    // The password's bytes are wiped as soon as the connect is done, whatever came of it.
    struct WipedBytes {
        QByteArray bytes;
        ~WipedBytes() { sodium_memzero(bytes.data(), size_t(bytes.size())); }
    } pass{params_.password.toUtf8()};
    // With a socket set, the host is passed as "localhost" so the library takes the socket path
    // instead of TCP.
    const bool useSocket = !params_.unixSocket.isEmpty();
    const QByteArray lockWait = lockWaitStatement(params_.lockWaitTimeoutSec);
    // Each call builds a fresh handle and frees it on failure after recording its error, so
    // lastCode_ always belongs to the latest attempt; the fallback check below depends on this.
    auto connectTo = [&](const char *database) -> MYSQL * {
        MYSQL *h = mysql_init(nullptr);
        if (!h) {
            lastCode_ = CR_OUT_OF_MEMORY;
            lastText_ = QStringLiteral("out of memory");
            return nullptr;
        }
        // LOAD DATA LOCAL must be agreed at connect time.
        unsigned int on = 1;
        mysql_options(h, MYSQL_OPT_LOCAL_INFILE, &on);
        // The callbacks receive a pointer to the params_ member itself, so they see
        // localInfileFolder as it stands when a load happens.
        mysql_set_local_infile_handler(h, localInfileInit, localInfileRead, localInfileEnd, localInfileError,
                                       &params_);
        unsigned int timeout = params_.connectTimeoutSec;
        mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        // utf8mb4 matches DbResult, which decodes every cell as UTF-8.
        mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // Part of the connection itself, so that a reconnect has it too.
        if (!lockWait.isEmpty()) mysql_options(h, MYSQL_INIT_COMMAND, lockWait.constData());
        if (mysql_real_connect(h, useSocket ? "localhost" : host.constData(), user.constData(),
                               pass.bytes.constData(), database, params_.port, useSocket ? sock.constData() : nullptr,
                               0))
            return h;
        lastCode_ = mysql_errno(h);
        lastText_ = QString::fromUtf8(mysql_error(h));
        mysql_close(h);
        return nullptr;
    };
    MYSQL *h = connectTo(db.isEmpty() ? nullptr : db.constData());
    // A site without the default database still connects: no current database then
    // (every action names or selects its own).
    if (!h && !db.isEmpty() && params_.databaseOptional && lastCode_ == dberr::UnknownDatabase) h = connectTo(nullptr);
    if (!h) return false;
    handle_ = h;
    lastCode_ = 0;
    lastText_.clear();
    return true;
}

void Connection::close() {
    if (handle_) {
        mysql_close(handle_);
        handle_ = nullptr;
    }
}

// Never returns. Without a handle it reports CR_CONNECTION_ERROR with "Not connected" instead of
// asking the library.
void Connection::fail(const QString &sql) {
    lastCode_ = handle_ ? mysql_errno(handle_) : CR_CONNECTION_ERROR;
    lastText_ = handle_ ? QString::fromUtf8(mysql_error(handle_)) : QStringLiteral("Not connected");
    throw DbError(lastCode_, lastText_, sql);
}

void Connection::exec(const QString &sql, const QVariantList &params) { run(sql, params, false); }

// Goes straight to runText, so there are no deadlock retries and no parameters.
void Connection::execBytes(const QByteArray &sql) {
    if (!handle_) fail(QString::fromUtf8(sql));
    runText(sql, false);
}

DbResult Connection::query(const QString &sql, const QVariantList &params) {
    return run(sql, params, true);
}

// Only DbError is caught; any other exception still reaches the caller.
bool Connection::tryExec(const QString &sql, const QVariantList &params) {
    try {
        run(sql, params, false);
        return true;
    } catch (const DbError &) {
        return false;
    }
}

void Connection::selectDatabase(const QString &db) {
    if (!handle_) fail(QStringLiteral("USE"));
    const QByteArray name = db.toUtf8();
    if (mysql_select_db(handle_, name.constData()) != 0) fail(QStringLiteral("USE ") + db);
}

QString Connection::currentDatabase() {
    DbResult r = query(QStringLiteral("select database()"));
    // With no current database the server returns NULL, which text() reads as an empty string.
    return r.empty() ? QString() : r.text(0, 0);
}

void Connection::retryDeadlocks(int times, std::function<void()> onRetry) {
    // A negative count is clamped to 0, which means no retries.
    deadlockRetries_ = std::max(0, times);
    onDeadlockRetry_ = std::move(onRetry);
}

// Reads the status flags of the server's last reply; false when there is no handle or the status
// cannot be read.
bool Connection::inTransaction() const {
    unsigned int status = 0;
    if (!handle_ || mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
    return (status & SERVER_STATUS_IN_TRANS) != 0;
}

DbResult Connection::run(const QString &sql, const QVariantList &params, bool wantRows) {
    if (!handle_) fail(sql);
    const QByteArray text = sql.toUtf8();
    // Example with retryDeadlocks(2): attempts 0 and 1 may each end in a deadlock and pause 20
    // then 40 ms. At attempt 2, deadlockRetries_ > attempt is false, so a third deadlock is
    // thrown, after three runs in all.
    for (int attempt = 0;; ++attempt) {
        // Only a statement that is a transaction of its own may simply run again.
        const bool alone = deadlockRetries_ > attempt && !inTransaction();
        try {
            return params.isEmpty() ? runText(text, wantRows) : runPrepared(text, params, wantRows);
        } catch (const DbError &e) {
            if (e.code() != dberr::Deadlock || !alone) throw;
        }
        if (onDeadlockRetry_) onDeadlockRetry_();
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
    }
}

// Runs through the text protocol. A null result with no fields means a statement without rows, so
// the affected-row count and insert id are kept; a null result with fields means that reading
// failed.
DbResult Connection::runText(const QByteArray &sql, bool wantRows) {
    DbResult out;
    if (mysql_real_query(handle_, sql.constData(), sql.size()) != 0) fail(QString::fromUtf8(sql));
    MYSQL_RES *res = mysql_store_result(handle_);
    if (!res) {
        if (mysql_field_count(handle_) != 0) fail(QString::fromUtf8(sql));
        affected_ = mysql_affected_rows(handle_);
        insertId_ = mysql_insert_id(handle_);
        return out;
    }
    // For a result set, affectedRows() reports its row count. With wantRows false the rows are
    // read by the library but not copied, as for exec.
    affected_ = mysql_num_rows(res);
    if (wantRows) {
        const unsigned n = mysql_num_fields(res);
        MYSQL_FIELD *fields = mysql_fetch_fields(res);
        for (unsigned i = 0; i < n; ++i) out.columns_ << QString::fromUtf8(fields[i].name);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long *len = mysql_fetch_lengths(res);
            QVector<std::optional<QByteArray>> cells(n);
            for (unsigned i = 0; i < n; ++i)
                if (row[i]) cells[i] = QByteArray(row[i], int(len[i]));
            out.rows_.push_back(std::move(cells));
        }
    }
    mysql_free_result(res);
    return out;
}

namespace {
// Deleters for unique_ptr, so the statement and its metadata are freed on every throw path of
// runPrepared.
struct StmtCloser {
    void operator()(MYSQL_STMT *s) const { mysql_stmt_close(s); }
};
struct ResCloser {
    void operator()(MYSQL_RES *r) const { mysql_free_result(r); }
};
}  // namespace

DbResult Connection::runPrepared(const QByteArray &sql, const QVariantList &params, bool wantRows) {
    DbResult out;
    std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(handle_));
    if (!stmt) fail(QString::fromUtf8(sql));
    auto stmtFail = [&]() {
        lastCode_ = mysql_stmt_errno(stmt.get());
        lastText_ = QString::fromUtf8(mysql_stmt_error(stmt.get()));
        throw DbError(lastCode_, lastText_, QString::fromUtf8(sql));
    };
    if (mysql_stmt_prepare(stmt.get(), sql.constData(), sql.size()) != 0) stmtFail();
    // A mismatch is thrown with code 0 and no last error recorded, before anything is bound.
    if (mysql_stmt_param_count(stmt.get()) != unsigned(params.size()))
        throw DbError(0, QStringLiteral("Parameter count mismatch"), QString::fromUtf8(sql));

    // Keep the bound bytes alive until execute.
    std::vector<QByteArray> storage(params.size());
    // Every vector is sized once before binding, so the pointers that binds take into ints,
    // storage, lengths and nulls stay valid until execute.
    std::vector<long long> ints(params.size());
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    std::vector<my_bool> nulls(params.size());
    for (int i = 0; i < params.size(); ++i) {
        const QVariant &v = params[i];
        MYSQL_BIND &b = binds[i];
        std::memset(&b, 0, sizeof b);
        // An invalid or null QVariant binds SQL NULL whatever its type.
        if (!v.isValid() || v.isNull()) {
            b.buffer_type = MYSQL_TYPE_NULL;
            nulls[i] = 1;
            b.is_null = &nulls[i];
            continue;
        }
        // Checked before the switch: its bytes are bound as a string unchanged, so the server
        // converts them from the connection's character set.
        if (v.metaType() == QMetaType::fromType<ConnectionText>()) {
            storage[i] = v.value<ConnectionText>().bytes;
            b.buffer_type = MYSQL_TYPE_STRING;
        } else switch (v.metaType().id()) {
        // Integer-like values, Bool included as 0 or 1, go as a 64-bit integer that points into
        // ints.
        case QMetaType::Int: case QMetaType::LongLong: case QMetaType::UInt:
        case QMetaType::ULongLong: case QMetaType::Bool: case QMetaType::Long:
            ints[i] = v.toLongLong();
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
            break;
        // A QByteArray binds as a blob, so the server applies no character-set conversion.
        case QMetaType::QByteArray:
            storage[i] = v.toByteArray();
            b.buffer_type = MYSQL_TYPE_BLOB;
            break;
        default:
            storage[i] = v.toString().toUtf8();
            b.buffer_type = MYSQL_TYPE_STRING;
            break;
        }
        // Strings and blobs point at their storage with an explicit length, so zero bytes inside
        // them are sent too.
        if (b.buffer_type != MYSQL_TYPE_LONGLONG) {
            b.buffer = const_cast<char *>(storage[i].constData());
            lengths[i] = storage[i].size();
            b.buffer_length = lengths[i];
            b.length = &lengths[i];
        }
    }
    // A statement without parameters skips binding.
    if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) stmtFail();
    my_bool updateMax = 1;
    // Makes store_result fill each field's max_length, which sizes the fetch buffers below so that
    // no value is cut.
    mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
    if (mysql_stmt_execute(stmt.get()) != 0) stmtFail();

    std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(stmt.get()));
    // No metadata means the statement returns no rows, as with runText's null result.
    if (!meta) {
        affected_ = mysql_stmt_affected_rows(stmt.get());
        insertId_ = mysql_stmt_insert_id(stmt.get());
        return out;
    }
    if (mysql_stmt_store_result(stmt.get()) != 0) stmtFail();
    affected_ = mysql_stmt_num_rows(stmt.get());
    const unsigned n = mysql_num_fields(meta.get());
    MYSQL_FIELD *fields = mysql_fetch_fields(meta.get());
    std::vector<MYSQL_BIND> rb(n);
    std::vector<QByteArray> bufs(n);
    std::vector<unsigned long> rlen(n);
    std::vector<my_bool> rnull(n);
    for (unsigned i = 0; i < n; ++i) {
        out.columns_ << QString::fromUtf8(fields[i].name);
        // Each buffer holds the column's longest value plus one, with at least 2 bytes; a column
        // whose longest value has 7 bytes gets 8. Every column is fetched as a string, so numbers
        // arrive as text just as in runText.
        bufs[i].resize(int(std::max<unsigned long>(fields[i].max_length, 1) + 1));
        std::memset(&rb[i], 0, sizeof rb[i]);
        rb[i].buffer_type = MYSQL_TYPE_STRING;
        rb[i].buffer = bufs[i].data();
        rb[i].buffer_length = bufs[i].size();
        rb[i].length = &rlen[i];
        rb[i].is_null = &rnull[i];
    }
    if (n && mysql_stmt_bind_result(stmt.get(), rb.data()) != 0) stmtFail();
    for (;;) {
        int rc = mysql_stmt_fetch(stmt.get());
        if (rc == MYSQL_NO_DATA) break;
        // Any other return code is taken as a row; min keeps the copy inside the buffer when the
        // reported length is larger.
        if (rc == 1) stmtFail();
        QVector<std::optional<QByteArray>> cells(n);
        for (unsigned i = 0; i < n; ++i)
            if (!rnull[i]) cells[i] = QByteArray(bufs[i].constData(), int(std::min<unsigned long>(rlen[i], bufs[i].size())));
        // With wantRows false every row is still fetched, only not kept.
        if (wantRows) out.rows_.push_back(std::move(cells));
    }
    return out;
}

// Prepares once. On a prepare failure the statement is closed here before throwing, since a
// constructor that throws gets no destructor call.
PreparedStatement::PreparedStatement(Connection &c, const QString &sql) : sql_(sql) {
    if (!c.handle()) throw DbError(CR_CONNECTION_ERROR, QStringLiteral("Not connected"), sql);
    stmt_ = mysql_stmt_init(c.handle());
    if (!stmt_) throw DbError(CR_OUT_OF_MEMORY, QStringLiteral("out of memory"), sql);
    const QByteArray text = sql.toUtf8();
    if (mysql_stmt_prepare(stmt_, text.constData(), text.size()) != 0) {
        const DbError e(mysql_stmt_errno(stmt_), QString::fromUtf8(mysql_stmt_error(stmt_)), sql);
        mysql_stmt_close(stmt_);
        stmt_ = nullptr;
        throw e;
    }
    // Kept so that exec can reject a wrong number of values before binding.
    params_ = mysql_stmt_param_count(stmt_);
}

PreparedStatement::~PreparedStatement() {
    if (stmt_) mysql_stmt_close(stmt_);
}

// Binds afresh on each call; the local ints live until execute returns. mysql_stmt_free_result
// then releases any result, leaving the template ready for the next exec.
void PreparedStatement::exec(const QVector<qlonglong> &values) {
    if (unsigned(values.size()) != params_)
        throw DbError(0, QStringLiteral("Parameter count mismatch"), sql_);
    std::vector<long long> ints(values.begin(), values.end());
    std::vector<MYSQL_BIND> binds(params_);
    for (unsigned i = 0; i < params_; ++i) {
        std::memset(&binds[i], 0, sizeof binds[i]);
        binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
        binds[i].buffer = &ints[i];
    }
    if ((params_ && mysql_stmt_bind_param(stmt_, binds.data()) != 0) || mysql_stmt_execute(stmt_) != 0)
        throw DbError(mysql_stmt_errno(stmt_), QString::fromUtf8(mysql_stmt_error(stmt_)), sql_);
    mysql_stmt_free_result(stmt_);
}

// Example: a`b becomes `a``b`.
QString quoteName(const QString &name) {
    QString q = name;
    q.replace(QLatin1Char('`'), QStringLiteral("``"));
    return QLatin1Char('`') + q + QLatin1Char('`');
}

// Example: O'Neil becomes 'O\'Neil'. The backslash escapes are read as escapes only while the
// server's NO_BACKSLASH_ESCAPES mode is off.
QString quoteString(const QString &text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('\'');
    for (QChar c : text) {
        switch (c.unicode()) {
        case 0: out += QStringLiteral("\\0"); break;
        case '\'': out += QStringLiteral("\\'"); break;
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        // Ctrl-Z (0x1a) is written as \Z.
        case 0x1a: out += QStringLiteral("\\Z"); break;
        default: out += c;
        }
    }
    out += QLatin1Char('\'');
    return out;
}

}  // namespace zt
