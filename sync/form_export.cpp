// The export of captured changes: the window's side.
#include "app/mainunit.h"

#include "core/reopen.h"
#include "sync/export.h"

#include <QListWidget>

zt::ActionResult TZTReplicationForm::myexportchanges(int i) {
    // Choosing the database loads its login fields; one not among the local
    // business databases ends the export (and the cycle) silently.
    // The connection outlives cycles; its server may have restarted since the last
    // one, and choosing the database below already reads from it.
    zt::openOrReopen(MyConnection1);
    ListBox1->setCurrentRow(i);
    ListBox1Click(ListBox1);
    zt::ActionContext ctx = myaction();
    QListWidgetItem *item = ListBox1->item(i);
    if (item) ctx.values.database = item->text();
    return zt::exportChanges(ctx).outcome;
}
