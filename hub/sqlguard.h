// Checks a CREATE TABLE text received from a site before the hub runs it in a
// central database. The text comes from the network, so it must be one statement,
// CREATE TABLE of exactly the announced table, with no database qualifier anywhere
// and nothing that reads other tables or places files.
#pragma once

#include <QString>
#include <QVector>

namespace zt::hub {

struct SqlToken {
    enum Kind { Word, QuotedName, String, Punct } kind;
    QString text;   // Word: as written; QuotedName/String: the unquoted value; Punct: the char
};

struct SqlTokens {
    QVector<SqlToken> tokens;
    QString error;
    bool ok() const { return error.isEmpty(); }
};

// Splits MariaDB SQL text into tokens: comments are skipped, except the executable
// forms /*! ... */ and /*M! ... */, whose content the server runs and so is read as code.
// Backslash escapes inside strings are honoured (the hub's sessions never enable
// NO_BACKSLASH_ESCAPES, so the server reads strings the same way).
SqlTokens tokenizeSql(const QString &sql);

// Empty when `sql` is acceptable as the definition of table `name`; else why not.
QString checkCreateTable(const QString &sql, const QString &name);

}  // namespace zt::hub
