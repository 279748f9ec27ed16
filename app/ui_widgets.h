// Small widgets of our own: the ribbon and a radio group with an item index.
#pragma once

#include <QGroupBox>
#include <QStringList>
#include <QWidget>

class QButtonGroup;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QHBoxLayout;
class QLineEdit;
class QTableView;

namespace zt {

// A ribbon: tabs on top, each a row of captioned groups of large buttons.
class Ribbon : public QWidget {
    Q_OBJECT
public:
    explicit Ribbon(QWidget *parent = nullptr);
    int addTab(const QString &caption);
    // A group on tab `tab`; returns its index on that tab.
    int addGroup(int tab, const QString &caption);
    QToolButton *addLargeButton(int tab, int group, const QString &name, const QString &caption,
                                const QIcon &icon);
    void setCurrentTab(int tab);
    int currentTab() const;
    QTabBar *tabBar() const { return tabs_; }
private:
    QTabBar *tabs_;
    QStackedWidget *pages_;
    QList<QList<QHBoxLayout *>> groups_;
};

// A captioned group of exclusive radio items with an item index (-1: none).
class RadioGroup : public QGroupBox {
    Q_OBJECT
public:
    RadioGroup(const QString &caption, const QStringList &items, QWidget *parent = nullptr);
    int itemIndex() const;
    void setItemIndex(int index);
    int count() const;
private:
    QButtonGroup *group_;
};

// Keeps the columns of `view` within its width, so that no column hides behind a
// scroll bar: a column of weight 0 gets its header's natural width, the others share
// what is left in proportion to their weights. Follows resizes and model resets.
void fitColumnsToView(QTableView *view, const QList<int> &weights);

// A read-only field whose text may be longer than the field: it shows the beginning
// and carries the whole text as its tool tip.
void showBeginningWithTip(QLineEdit *edit);

// Every edit, box and button under `root` keeps at least its natural height (and
// date and number boxes their natural width), so a tight layout never cuts them.
void keepNaturalSizes(QWidget *root);

}  // namespace zt
