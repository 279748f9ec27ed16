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

}  // namespace zt
