#include "app/ui_widgets.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace zt {

Ribbon::Ribbon(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dxRibbon1"));
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    tabs_ = new QTabBar(this);
    tabs_->setDrawBase(false);
    tabs_->setExpanding(false);
    pages_ = new QStackedWidget(this);
    pages_->setFrameShape(QFrame::StyledPanel);
    lay->addWidget(tabs_);
    lay->addWidget(pages_);
    connect(tabs_, &QTabBar::currentChanged, pages_, &QStackedWidget::setCurrentIndex);
    setAccessibleName(QStringLiteral("Ribbon"));
}

int Ribbon::addTab(const QString &caption) {
    auto *page = new QWidget(pages_);
    auto *row = new QHBoxLayout(page);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    row->addStretch(1);
    pages_->addWidget(page);
    groups_.append(QList<QHBoxLayout *>());
    return tabs_->addTab(caption);
}

int Ribbon::addGroup(int tab, const QString &caption) {
    QWidget *page = pages_->widget(tab);
    auto *row = static_cast<QHBoxLayout *>(page->layout());
    auto *frame = new QFrame(page);
    frame->setFrameShape(QFrame::StyledPanel);
    auto *col = new QVBoxLayout(frame);
    col->setContentsMargins(2, 2, 2, 0);
    col->setSpacing(0);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(1);
    col->addLayout(buttons);
    auto *label = new QLabel(caption, frame);
    label->setAlignment(Qt::AlignHCenter);
    col->addWidget(label);
    frame->setAccessibleName(caption);
    row->insertWidget(row->count() - 1, frame);
    groups_[tab].append(buttons);
    return groups_[tab].size() - 1;
}

QToolButton *Ribbon::addLargeButton(int tab, int group, const QString &name, const QString &caption,
                                    const QIcon &icon) {
    auto *b = new QToolButton(this);
    b->setObjectName(name);
    b->setText(caption);
    b->setToolTip(caption);
    b->setIcon(icon);
    b->setIconSize(QSize(32, 32));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setAutoRaise(true);
    b->setAccessibleName(caption);
    groups_[tab][group]->addWidget(b);
    return b;
}

void Ribbon::setCurrentTab(int tab) { tabs_->setCurrentIndex(tab); }
int Ribbon::currentTab() const { return tabs_->currentIndex(); }

RadioGroup::RadioGroup(const QString &caption, const QStringList &items, QWidget *parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)) {
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(4, 2, 4, 2);
    lay->setSpacing(0);
    for (int i = 0; i < items.size(); ++i) {
        auto *r = new QRadioButton(items[i], this);
        group_->addButton(r, i);
        lay->addWidget(r);
    }
    setAccessibleName(caption);
}

int RadioGroup::itemIndex() const { return group_->checkedId(); }
int RadioGroup::count() const { return group_->buttons().size(); }

void RadioGroup::setItemIndex(int index) {
    if (QAbstractButton *b = group_->button(index)) {
        b->setChecked(true);
        return;
    }
    group_->setExclusive(false);
    for (QAbstractButton *b : group_->buttons()) b->setChecked(false);
    group_->setExclusive(true);
}

}  // namespace zt
