// A row of navigator buttons under a grid over a ZtDataSet: first, prior, next,
// last, insert, delete, edit, post, cancel, refresh. It also keeps the grid's
// current row and the data set's cursor together.
#pragma once

#include <QWidget>

class QTableView;
class QToolButton;
class ZtDataSet;

class ZtDbNavigator : public QWidget {
    Q_OBJECT
public:
    enum Button { First, Prior, Next, Last, Insert, Delete, Edit, Post, Cancel, Refresh };
    // Shows `dataSet` in `view` and places itself into `host` (its layout).
    ZtDbNavigator(ZtDataSet *dataSet, QTableView *view, QWidget *host);
    QToolButton *button(Button b) const { return buttons_[b]; }
    // What the button does, without the question before a delete.
    void run(Button b);

private:
    void click(Button b);
    ZtDataSet *ds_;
    QTableView *view_;
    QList<QToolButton *> buttons_;
    bool syncing_ = false;
};
