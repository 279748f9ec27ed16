/*
 * Builds the ribbon and the radio group, plus three helpers that attach behaviour to existing
 * widgets. The ribbon keeps its tab bar and page stack in step through currentChanged. It records,
 * per tab, the button row of each group, so tabs, groups and buttons are addressed by the indices
 * that addTab and addGroup return. The helpers install a QObject child or a connection on the
 * target widget, so the behaviour lives and dies with that widget and needs no further calls.
 */
#include "app/ui_widgets.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>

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
    // Tab i shows page i only because addTab appends a page and a tab together; adding one without
    // the other would shift every later page.
    connect(tabs_, &QTabBar::currentChanged, pages_, &QStackedWidget::setCurrentIndex);
    setAccessibleName(QStringLiteral("Ribbon"));
}

int Ribbon::addTab(const QString &caption) {
    auto *page = new QWidget(pages_);
    auto *row = new QHBoxLayout(page);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    // A trailing stretch keeps the groups packed to the left; addGroup inserts each group before
    // it.
    row->addStretch(1);
    pages_->addWidget(page);
    // groups_ grows together with pages_, so groups_[tab] lines up with the tab index.
    groups_.append(QList<QHBoxLayout *>());
    return tabs_->addTab(caption);
}

int Ribbon::addGroup(int tab, const QString &caption) {
    QWidget *page = pages_->widget(tab);
    // Precondition: tab must be an index returned by addTab; the cast relies on the QHBoxLayout
    // that addTab set on every page.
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
    // count() - 1 is the position of the stretch, so groups appear left to right in the order they
    // were added.
    row->insertWidget(row->count() - 1, frame);
    groups_[tab].append(buttons);
    // This is the index of the new group on its tab: the first group of a tab gives 0.
    return groups_[tab].size() - 1;
}

QToolButton *Ribbon::addLargeButton(int tab, int group, const QString &name, const QString &caption,
                                    const QIcon &icon) {
    // The button is parented to the ribbon here; adding it to the group's layout below reparents
    // it into the group's frame.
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
        // Button ids are the item positions, so checkedId() gives the item index, and -1 when no
        // item is checked.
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
    // An exclusive group will not let its checked button be unchecked. Exclusivity is therefore
    // lifted while every button is cleared, so an index with no button leaves none selected.
    group_->setExclusive(false);
    for (QAbstractButton *b : group_->buttons()) b->setChecked(false);
    group_->setExclusive(true);
}

namespace {

class ColumnFitter : public QObject {
public:
    ColumnFitter(QTableView *view, const QList<int> &weights) : QObject(view), view_(view), weights_(weights) {
        // A stretched last section or a horizontal scroll bar would work against the widths that
        // fit computes.
        view->horizontalHeader()->setStretchLastSection(false);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->viewport()->installEventFilter(this);
        QHeaderView *h = view->horizontalHeader();
        connect(h, &QHeaderView::sectionCountChanged, this, &ColumnFitter::fit);
        connect(h, &QHeaderView::geometriesChanged, this, &ColumnFitter::fit);
    }
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Resize) fit();
        return false;
    }
    void fit() {
        QHeaderView *h = view_->horizontalHeader();
        const int n = h->count();
        // fitting_ stops a call that arrives through the header's signals while sections are being
        // resized.
        if (n == 0 || fitting_) return;
        fitting_ = true;
        // First pass: columns of weight 0 take their size hint out of the room, and weighted
        // columns sum their weights while the last of them is remembered. Hidden columns are
        // skipped, and a column beyond the weights list has weight 1.
        int room = view_->viewport()->width(), totalWeight = 0, lastFlexible = -1;
        for (int c = 0; c < n; ++c) {
            if (h->isSectionHidden(c)) continue;
            const int w = c < weights_.size() ? weights_[c] : 1;
            if (w == 0) {
                room -= h->sectionSizeHint(c);
            } else {
                totalWeight += w;
                lastFlexible = c;
            }
        }
        // When the fixed columns need more than the width, the weighted columns get 0 instead of a
        // negative size.
        int left = qMax(0, room);
        for (int c = 0; c < n; ++c) {
            if (h->isSectionHidden(c)) continue;
            const int w = c < weights_.size() ? weights_[c] : 1;
            if (w == 0) {
                h->resizeSection(c, h->sectionSizeHint(c));
            } else {
                // Each weighted column gets its share rounded down, and the last one takes what is
                // left, so the widths add up to the room. Example: room 100 and weights 1, 1, 1
                // give 33, 33, then 100 - 66 = 34. totalWeight is never 0 here, because this
                // branch needs a weighted column.
                const int size = c == lastFlexible ? left : qMax(0, room) * w / totalWeight;
                h->resizeSection(c, size);
                left -= size;
            }
        }
        fitting_ = false;
    }

private:
    QTableView *view_;
    QList<int> weights_;
    bool fitting_ = false;
};

// Natural sizes of a layout's widgets, applied once the widget is polished.
class NaturalSizeKeeper : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *o, QEvent *e) override {
        if (e->type() == QEvent::Polish || e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) {
            auto *w = static_cast<QWidget *>(o);
            // Polish comes before the first show, and a font or style change alters the size hint,
            // so the minimum is refreshed at each of them.
            w->setMinimumHeight(w->sizeHint().height());
            if (qobject_cast<QAbstractSpinBox *>(w)) w->setMinimumWidth(w->sizeHint().width());
        }
        return false;
    }
};

}  // namespace

void fitColumnsToView(QTableView *view, const QList<int> &weights) {
    // The fitter is a child of the view and is deleted with it; the first fit runs now rather than
    // waiting for a resize.
    auto *f = new ColumnFitter(view, weights);
    f->fit();
}

void showBeginningWithTip(QLineEdit *edit) {
    // The edit is the context object, so the connection ends with it. Moving the cursor to 0
    // scrolls the field back to the start after every new text.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString &text) {
        edit->setCursorPosition(0);
        edit->setToolTip(text);
    });
}

void keepNaturalSizes(QWidget *root) {
    // One keeper, a child of root, filters every chosen widget. Only widgets under root at this
    // call are covered; widgets added later are not.
    auto *keeper = new NaturalSizeKeeper(root);
    const QList<QWidget *> all = root->findChildren<QWidget *>();
    for (QWidget *w : all) {
        if (!qobject_cast<QLineEdit *>(w) && !qobject_cast<QComboBox *>(w) && !qobject_cast<QAbstractSpinBox *>(w) &&
            !qobject_cast<QAbstractButton *>(w))
            continue;
        if (qobject_cast<QAbstractItemView *>(w->parentWidget()) || w->sizeHint().height() <= 0)
            continue;  // parts of a grid (its corner button) size themselves
        if (qobject_cast<QLineEdit *>(w->parentWidget()) || qobject_cast<QAbstractSpinBox *>(w->parentWidget()) ||
            qobject_cast<QComboBox *>(w->parentWidget()))
            continue;  // the line edit inside a box belongs to the box
        // The filter keeps the minimum current later on; setting it now also covers widgets that
        // were already polished.
        w->installEventFilter(keeper);
        w->setMinimumHeight(w->sizeHint().height());
        if (qobject_cast<QAbstractSpinBox *>(w)) w->setMinimumWidth(w->sizeHint().width());
    }
}

}  // namespace zt
