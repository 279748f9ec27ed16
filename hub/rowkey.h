// The primary key of the rows a change file carries: where a row of a given layout
// holds its new key (the key columns) and its old key (the rep_old_ fields), the key
// as bytes, and a hash that keys the server treats as equal share.
#pragma once

#include "hub/changefile.h"

namespace zt::hub {

class KeyShape {
public:
    explicit KeyShape(const TableLayout &layout);
    bool ok() const { return !newAt_.isEmpty() && newAt_.size() == primaryKeySize_; }
    int size() const { return primaryKeySize_; }
    // The key the row leaves behind (its key columns) and the one it found (rep_old_).
    ChangeRow newKey(const ChangeRow &row) const;
    ChangeRow oldKey(const ChangeRow &row) const;
    // "I", "U" or "D".
    QByteArray action(const ChangeRow &row) const;

private:
    QVector<int> newAt_;
    int oldAt_ = 0, primaryKeySize_ = 0, actionAt_ = 0;
};

// A key's fields as one line of a change file without its line end, and back.
QByteArray keyBytes(const ChangeRow &key);
ChangeRow keyFromBytes(const QByteArray &bytes);

// 16 bytes that every spelling of one key of `table` shares: text is compared without
// letter case, accents and trailing blanks, as the usual collations do. Keys that only
// such a collation would tell apart share it too, which costs an extra fix-up at most.
QByteArray keyHash(const QString &table, const ChangeRow &key);

}  // namespace zt::hub
