// A statement object on a Connection, in the way the window's MyQuery1..MyQuery3
// are used: set the text and bound values, open (rows) or execute, walk the rows.
#pragma once

#include "core/db.h"

namespace zt {

class Query {
public:
    explicit Query(Connection &conn) : conn_(&conn) {}

    void setSql(const QString &sql, const QVariantList &params = {}) {
        sql_ = sql;
        params_ = params;
        close();
    }
    const QString &sql() const { return sql_; }
    // Runs the text and keeps its rows; the cursor is on the first row.
    void open() {
        result_ = conn_->query(sql_, params_);
        row_ = 0;
        active_ = true;
    }
    void open(const QString &sql, const QVariantList &params = {}) { setSql(sql, params); open(); }
    // Runs the text without keeping rows.
    void execSql() { conn_->exec(sql_, params_); }
    void execSql(const QString &sql, const QVariantList &params = {}) { setSql(sql, params); execSql(); }
    void close() { result_ = DbResult(); row_ = 0; active_ = false; }

    bool active() const { return active_; }
    bool eof() const { return row_ >= result_.rowCount(); }
    void first() { row_ = 0; }
    void next() { if (!eof()) ++row_; }
    int recordCount() const { return result_.rowCount(); }
    int recNo() const { return row_; }

    // Values of the current row.
    QString field(const QString &name) const { return eof() ? QString() : result_.text(row_, name); }
    QString field(int col) const { return eof() ? QString() : result_.text(row_, col); }
    bool isNull(const QString &name) const;
    qlonglong intField(const QString &name, qlonglong dflt = 0) const;
    const DbResult &result() const { return result_; }
    Connection &connection() const { return *conn_; }

private:
    Connection *conn_;
    QString sql_;
    QVariantList params_;
    DbResult result_;
    int row_ = 0;
    bool active_ = false;
};

inline bool Query::isNull(const QString &name) const {
    if (eof()) return true;
    int c = result_.columnIndex(name);
    return c < 0 || result_.isNull(row_, c);
}

inline qlonglong Query::intField(const QString &name, qlonglong dflt) const {
    if (eof()) return dflt;
    int c = result_.columnIndex(name);
    return c < 0 ? dflt : result_.toLongLong(row_, c, dflt);
}

}  // namespace zt
