// An editable data set over one table of the local server, shown by a grid.
//
// It holds the rows of one select in memory and keeps a cursor, like the data
// sets the window's handlers were written against: a row is edited in place,
// then posted (inserted, or updated by the key values it had when it was read,
// so a row whose key changes moves) or cancelled. A before-post hook runs before
// a row is stored and may set fields of the current row or refuse by throwing.
// Statements go through the window's zt::Connection; values are bound.
#pragma once

#include "core/db.h"

#include <QAbstractTableModel>
#include <QSet>
#include <functional>

class ZtDataSet : public QAbstractTableModel {
    Q_OBJECT
public:
    enum class State { Inactive, Browse, Edit, Insert };

    // A column the grid shows.
    struct Column {
        QString field;
        QString title;
        bool check = false;       // 1/0 shown as a check box
        int digits = 0;           // shown with leading zeros to this width
        bool upper = false;       // shown in capitals
        bool postAtOnce = false;  // a change is stored at once
    };

    explicit ZtDataSet(zt::Connection &connection, QObject *parent = nullptr);

    // The select that fills the set and the table its rows are stored to.
    void setSql(const QString &sql, const QVariantList &params = {});
    void setUpdateTable(const QString &qualifiedTable) { updateTable_ = qualifiedTable; }
    // Fields that identify a stored row; empty means the table's primary key, or
    // every field when it has none.
    void setKeyFields(const QStringList &fields) { keyFields_ = fields; }
    void setColumns(const QList<Column> &columns);

    // Runs the select. On failure the previous rows stay and the error is raised.
    void open();
    void close();
    // Posts a pending edit, then reads the rows again (the cursor keeps its index).
    void refresh();
    bool active() const { return state_ != State::Inactive; }
    State state() const { return state_; }

    int recordCount() const { return rows_.size(); }
    int recNo() const { return cursor_; }
    // Moves the cursor; a pending edit of the row left is posted first.
    void setRecNo(int row);
    void first() { setRecNo(0); }
    void prior() { setRecNo(cursor_ - 1); }
    void next() { setRecNo(cursor_ + 1); }
    void last() { setRecNo(rows_.size() - 1); }
    bool eof() const { return cursor_ < 0 || cursor_ >= rows_.size(); }

    // Fields of the current row.
    QStringList fieldNames() const { return fields_; }
    QVariant fieldValue(const QString &field) const;
    QString fieldText(const QString &field) const { return fieldValue(field).toString(); }
    // Sets a field of the current row, entering edit state.
    void setFieldValue(const QString &field, const QVariant &value);

    void edit();
    // A new empty row at the cursor, in insert state.
    void insert();
    void post();
    void cancel();
    // Deletes the current row from the table (a new row is only dropped).
    void remove();

    // Runs before a row is stored; the set being stored is the argument.
    std::function<void(ZtDataSet *)> beforePost;

    // Qt model
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    void cursorMoved(int row);

private:
    struct Row {
        QVariantList values;
        QVariantList original;  // as read or last stored; empty for a new row
        QSet<int> assigned;     // fields set since the row was read or stored
    };
    int fieldIndex(const QString &field) const;  // throws for an unknown field
    QStringList keyFieldsOrDetect();
    void checkActive() const;
    void rowChanged(int row);
    bool guardedAction(const std::function<void()> &action);

    zt::Connection &conn_;
    QString sql_;
    QVariantList params_;
    QString updateTable_;
    QStringList keyFields_;
    QStringList detectedKey_;
    QList<Column> columns_;
    QStringList fields_;
    QList<Row> rows_;
    int cursor_ = -1;
    State state_ = State::Inactive;
};
