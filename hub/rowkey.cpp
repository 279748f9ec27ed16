/*
 * Locates a row's primary key in a change-file layout, converts keys to and from change-file
 * bytes, and hashes them. KeyShape maps each key column name to its index among the layout's
 * columns, ignoring case, and places the old key right after the columns, with the action one
 * field past it. keyHash folds each text field the way a case- and accent-insensitive collation
 * would before hashing, so spellings such a collation treats as equal share one 16-byte value.
 */
#include "hub/rowkey.h"

#include <QCryptographicHash>

namespace zt::hub {

KeyShape::KeyShape(const TableLayout &layout) {
    const int n = int(layout.columns.size());
    primaryKeySize_ = int(layout.primaryKey.size());
    // A key column missing from the columns adds no index, which leaves newAt_ shorter than the
    // key; ok() reports that.
    for (const QString &k : layout.primaryKey)
        for (int i = 0; i < n; ++i)
            if (layout.columns[i].compare(k, Qt::CaseInsensitive) == 0) {
                newAt_ << i;
                break;
            }
    oldAt_ = n;
    // Example: 4 columns and a 2-column key put the old key at fields 4 and 5 and the action at
    // field 7.
    actionAt_ = n + primaryKeySize_ + 1;
}

ChangeRow KeyShape::newKey(const ChangeRow &row) const {
    ChangeRow key;
    // A row too short for an index gives a null field instead of reading past its end.
    for (int i : newAt_) key << (i < row.size() ? row[i] : ChangeField());
    return key;
}

ChangeRow KeyShape::oldKey(const ChangeRow &row) const {
    ChangeRow key;
    for (int i = 0; i < primaryKeySize_; ++i) key << (oldAt_ + i < row.size() ? row[oldAt_ + i] : ChangeField());
    return key;
}

QByteArray KeyShape::action(const ChangeRow &row) const {
    return actionAt_ < row.size() ? row[actionAt_].value_or(QByteArray()) : QByteArray();
}

QByteArray keyBytes(const ChangeRow &key) {
    QByteArray line = changeLine(key);
    // changeLine ends the line with one line-end byte, which is dropped here.
    line.chop(1);
    return line;
}

ChangeRow keyFromBytes(const QByteArray &bytes) {
    ChangeRow key;
    // The callback keeps the last row the reader delivers; if no row is delivered, the key stays
    // empty.
    ChangeRowReader reader(int(bytes.size()) + 16, [&key](const ChangeRow &row) {
        key = row;
        return true;
    });
    reader.feed(bytes.constData(), bytes.size());
    reader.finish();
    return key;
}

namespace {
// A field as the usual case- and accent-insensitive collations see it.
QByteArray folded(const QByteArray &field) {
    bool plain = true, letters = false;
    for (char c : field) {
        if (uchar(c) >= 0x80) plain = false;
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters = true;
    }
    QByteArray out;
    if (plain) {   // numbers, dates and ASCII codes: the common case, no Unicode work
        // Example: "Ab1" becomes "ab1"; a field without letters is kept as is.
        out = letters ? field.toLower() : field;
    } else {
        // NFD splits an accented letter into its base and a non-spacing mark, and the loop drops
        // the mark; "É" becomes "E" and then case-folds to "e".
        const QString nfd = QString::fromUtf8(field).normalized(QString::NormalizationForm_D);
        QString text;
        text.reserve(nfd.size());
        for (QChar c : nfd)
            if (c.category() != QChar::Mark_NonSpacing) text.append(c);
        out = text.toCaseFolded().toUtf8();
    }
    while (out.endsWith(' ')) out.chop(1);
    return out;
}
}  // namespace

QByteArray keyHash(const QString &table, const ChangeRow &key) {
    // Called for every routed row: the hasher and the table's bytes are kept per thread.
    thread_local QCryptographicHash h(QCryptographicHash::Sha256);
    thread_local QString lastTable;
    thread_local QByteArray tableBytes;
    // The table's UTF-8 bytes are recomputed only when the table differs from the previous call on
    // this thread.
    if (table != lastTable) {
        lastTable = table;
        tableBytes = table.toUtf8();
    }
    h.reset();
    h.addData(tableBytes);
    for (const ChangeField &f : key) {
        // Each field is preceded by a tab and a null is written as \N, while backslashes and tabs
        // inside text are escaped, so a null field, an empty field and a field holding those
        // characters all hash differently.
        h.addData(QByteArrayView("\t", 1));
        if (!f) {
            h.addData(QByteArrayView("\\N", 2));
            continue;
        }
        QByteArray field = folded(*f);
        if (field.contains('\\') || field.contains('\t')) field.replace('\\', "\\\\").replace('\t', "\\t");
        h.addData(field);
    }
    // Only the first 16 of SHA-256's 32 bytes are returned.
    return h.result().left(16);
}

}  // namespace zt::hub
