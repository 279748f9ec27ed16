// Loading the received change files of the work folder into the shadow tables:
// strictly in stamp order per table, each file whole or not at all, and once.
//
// A file whose load fails (a value its table refuses, a row of the wrong width, a
// broken file) stays in the work folder and holds back the later files of its
// table, which would otherwise overtake it; after kLoadAttempts failed loads it goes
// to the quarantine folder, and the later files load again. Quarantined files are
// named in the log of every receiving step until an operator deals with them (takes
// them away, or puts one back into the work folder for one more try).
//
// What happened to each file is kept in the catalog (ztreplication.rep_files,
// created when missing): a load and its row there commit together, so a file that
// a killed step loaded but could not delete is not loaded again; the row goes with
// the file. Kept and quarantined files keep their row (the count of failures).
#pragma once

#include "sync/apply.h"

namespace zt::apply {

// Failed loads of one file before it is quarantined.
constexpr int kLoadAttempts = 3;

// Loads the change files of ctx.values' mask into the shadow database `s`
// (current), counting into `res`; a kept or quarantined file fails `res.outcome`.
void loadReceivedFiles(const ActionContext &ctx, const QString &s, qlonglong siteId, ReceiveResult &res);

// Names of this site's change files (mask `mask`) in `quarantineFolder`, in order.
QStringList quarantinedFiles(const QString &quarantineFolder, const QString &mask);

// The line that names one quarantined change file, said by every receiving step.
QString quarantineLine(const QString &name);

}  // namespace zt::apply
