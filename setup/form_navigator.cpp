/*
 * Builds a strip of ten tool buttons that drive a ZtDataSet, and binds a QTableView to that data
 * set as its model. A click goes through zt::guarded into click, which asks before a delete; run
 * then calls the data set's matching method. Two connections keep the grid and the cursor aligned:
 * moving the grid's current row sets the data set's record number, and the data set's cursorMoved
 * signal moves the grid back. The syncing_ flag stops the second connection from re-entering the
 * first.
 */
#include "setup/form_navigator.h"

#include "core/guard.h"
#include "core/prompt.h"
#include "setup/dataset.h"

#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QStyle>
#include <QTableView>
#include <QToolButton>

ZtDbNavigator::ZtDbNavigator(ZtDataSet *dataSet, QTableView *view, QWidget *host)
    : QWidget(host), ds_(dataSet), view_(view) {
    setObjectName(host->objectName() + QStringLiteral("Buttons"));
    struct Def { const char *name; const char *hint; QStyle::StandardPixmap icon; };
    // The order of this table must match the Button enum, because index i becomes Button(i) and
    // button() indexes buttons_ the same way.
    const Def defs[] = {
        {"nbFirst", "Prvi", QStyle::SP_MediaSkipBackward},
        {"nbPrior", "Prethodni", QStyle::SP_MediaSeekBackward},
        {"nbNext", "Sledeći", QStyle::SP_MediaSeekForward},
        {"nbLast", "Poslednji", QStyle::SP_MediaSkipForward},
        {"nbInsert", "Dodaj", QStyle::SP_FileDialogNewFolder},
        {"nbDelete", "Obriši", QStyle::SP_TrashIcon},
        {"nbEdit", "Izmeni", QStyle::SP_FileDialogDetailedView},
        {"nbPost", "Upiši", QStyle::SP_DialogApplyButton},
        {"nbCancel", "Odustani", QStyle::SP_DialogCancelButton},
        {"nbRefresh", "Osveži", QStyle::SP_BrowserReload},
    };
    auto *lay = new QHBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    for (int i = 0; i < int(std::size(defs)); ++i) {
        auto *b = new QToolButton(this);
        b->setObjectName(QLatin1String(defs[i].name));
        b->setIcon(style()->standardIcon(defs[i].icon));
        b->setToolTip(QString::fromUtf8(defs[i].hint));
        b->setAccessibleName(QString::fromUtf8(defs[i].hint));
        b->setAutoRaise(true);
        lay->addWidget(b);
        buttons_ << b;
        connect(b, &QToolButton::clicked, this, [this, i] { zt::guarded([this, i] { click(Button(i)); }); });
    }
    lay->addStretch(1);
    if (host->layout()) host->layout()->addWidget(this);
    else (new QHBoxLayout(host))->addWidget(this);

    // setModel comes before the currentRowChanged connection, because setting a model gives the
    // view a new selection model, and a connection made earlier would watch the old one.
    view_->setModel(ds_);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Leaving a row posts its edit, as the data set does when its cursor moves.
    connect(view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current, const QModelIndex &) {
                if (syncing_ || !current.isValid() || !ds_->active()) return;
                zt::guarded([&] { ds_->setRecNo(current.row()); });
                // When setRecNo did not land on the requested row, cursorMoved is emitted with the
                // record number actually reached, which pulls the grid back to that row.
                if (ds_->recNo() != current.row()) emit ds_->cursorMoved(ds_->recNo());
            });
    connect(ds_, &ZtDataSet::cursorMoved, this, [this](int row) {
        syncing_ = true;
        // Keeps the grid's current column; an invalid index gives column -1, which qMax turns into
        // 0.
        const int col = qMax(0, view_->currentIndex().column());
        if (row >= 0) view_->setCurrentIndex(ds_->index(row, col));
        syncing_ = false;
    });
}

void ZtDbNavigator::click(Button b) {
    // The question comes only when a current record exists (active, not eof); a "no" returns
    // without deleting. run itself never asks.
    if (b == Delete && ds_->active() && !ds_->eof() &&
        !zt::prompter().askYesNo(window()->windowTitle(), QStringLiteral("Obrisati izabrani red ?")))
        return;
    run(b);
}

void ZtDbNavigator::run(Button b) {
    if (!ds_->active()) return;
    switch (b) {
    case First: ds_->first(); break;
    case Prior: ds_->prior(); break;
    case Next: ds_->next(); break;
    case Last: ds_->last(); break;
    case Insert: ds_->insert(); break;
    case Delete: ds_->remove(); break;
    case Edit: ds_->edit(); break;
    case Post: ds_->post(); break;
    case Cancel: ds_->cancel(); break;
    case Refresh: ds_->refresh(); break;
    }
}
