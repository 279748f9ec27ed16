// Routing: the rows an upload brought, written for every other site that receives
// their table, in that site's own change-file names and column layout, then packed
// into one archive per site. Everything is staged in the upload's work folder and
// only published (moved into the FTP home and listed for the site) once the rows
// are in the central copy, so a crash at any point publishes each archive once.
#pragma once

#include "hub/changefile.h"
#include "hub/datastore.h"
#include "hub/sitefolders.h"

#include <QFile>
#include <map>
#include <memory>

namespace zt::hub {

class RouteStage {
public:
    // `zipLevel`: the deflate level of the archives (1-9).
    RouteStage(DataStore &store, const SiteKey &origin, qint64 job, const QString &folder, int zipLevel)
        : store_(store), origin_(origin), job_(job), folder_(folder), zipLevel_(zipLevel) {}
    // Starts a table of the upload: finds its receivers and their layouts.
    void beginTable(const QString &table, const TableLayout &originLayout);
    // One row of the current table, in the origin's layout.
    void addRow(const ChangeRow &row);
    // Whether the current table goes to any site.
    bool routing() const { return !outputs_.empty(); }
    // Rows the hub writes for `site` alone, in its own layout, after everything
    // routed to it before (its archive gets a later stamp).
    void addSiteRows(const SiteKey &site, const QString &table, const QVector<ChangeRow> &rows);
    // Packs one archive per receiving site and writes the manifest; false with `error`.
    bool finish(QString &error);
    int targetCount() const { return int(targets_.size()); }
    // Where finish() spent its time (nanoseconds): packing the archives, syncing them.
    qint64 packNsecs() const { return packNs_; }
    qint64 syncNsecs() const { return syncNs_; }
    // Each site's archive, once finish() named them.
    QVector<QPair<SiteKey, QString>> archives() const;

private:
    struct Target {
        SiteKey site;
        QString build, stamp;
        QStringList files;
    };
    struct Output {
        int target;
        QVector<int> columnFrom;   // per field of the receiver's row: origin field, -1 = `fill`
        QVector<ChangeField> fill;  // per field: what a field the origin lacks holds
        std::unique_ptr<QFile> file;
        QByteArray pending;   // lines not yet written: one write per many rows
    };
    void closeOutputs();
    int targetIndex(const SiteKey &site);
    std::unique_ptr<QFile> openFile(Target &t, const QString &table);
    QString archiveName(const Target &t) const;
    DataStore &store_;
    SiteKey origin_;
    qint64 job_;
    QString folder_;
    int zipLevel_;
    std::vector<Target> targets_;
    std::vector<Output> outputs_;   // of the current table
    QString table_;
    qint64 packNs_ = 0, syncNs_ = 0;
};

// Publishes what finish() staged in `folder`: lists each archive for its site and
// moves it into that site's folder of the FTP home. Safe to run again after a crash.
void publishRouted(DataStore &store, const QString &folder, const DataFolders &folders, qint64 job);

}  // namespace zt::hub
