// Reading the text that SELECT ... INTO OUTFILE writes with its default options:
// TAB between fields, LF after rows, backslash escapes (the escaped character may be
// the real TAB/LF byte or its letter), \N alone for NULL. The same rules LOAD DATA
// applies, so what a client's server wrote comes back field for field.
#pragma once

#include <QString>
#include <QVector>
#include <optional>

namespace zt::hub {

using OutfileField = std::optional<QString>;   // nullopt = NULL
using OutfileRow = QVector<OutfileField>;

struct OutfileParse {
    QVector<OutfileRow> rows;
    QString error;   // empty when the text parsed
    bool ok() const { return error.isEmpty(); }
};

OutfileParse parseOutfile(const QString &text);

// One table rule as the client's rule file carries it.
struct RuleRow {
    QString ztliveid, replicationid;
    quint32 databaseid = 0;
    QString livedatabase, mytable;
    int sendrcv = 0, dotable = 0;
    std::optional<QString> uslov;
};
struct RuleParse {
    QVector<RuleRow> rules;
    QString error;
    bool ok() const { return error.isEmpty(); }
};
// Eight fields per row: ztliveid, replicationid, databaseid, DOVozo database, table,
// sendrcv (1/2), dotable (0/1), condition (may be NULL).
RuleParse parseRules(const QString &text);

// One table structure: name and its CREATE TABLE text.
struct StructureRow {
    QString tablename, sqlcommand;
};
struct StructureParse {
    QVector<StructureRow> tables;
    QString error;
    bool ok() const { return error.isEmpty(); }
};
StructureParse parseStructures(const QString &text);

}  // namespace zt::hub
