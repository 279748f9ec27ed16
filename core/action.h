// What one action of the program works with, apart from the window.
//
// The window builds an ActionContext from its controls when an action starts
// (TZTReplicationForm::myaction()); the action's work (SQL, requests, files)
// lives in ztcore functions that take the context and never touch a widget.
// Values are a snapshot: a field edited while the action runs does not change it.
#pragma once

#include "core/db.h"
#include "link/channel.h"
#include "link/requestauth.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zt {

// The values an action reads, as the window showed them when it started.
struct ActionValues {
    QString database;          // the chosen business database (mychosendatabase())
    QString databaseId;        // Edit7, as shown
    QString replicationId;     // Edit1
    QString replicationPass;   // Edit2
    QString dovozoId;          // Edit4
    QString dovozoPass;        // Edit3
    QString dovozoDb;          // Edit6
    QString workFolder;        // myworkfolder(), ends with "/"
    QString archiveFolder;     // myarchivefolder(), ends with "/"
    bool noAttributes = false;       // ini_nemaatributa
    bool noDynamicStructure = false; // ini_nemadinamicke
    bool hosted = false;             // ini_jestenaztlive: databases carry a prefix before "opp"

    // The site's database id (parseSiteDatabaseId); nullopt when it is none.
    std::optional<qlonglong> siteId() const;
    // The site's database id; throws zt::Failure (invalidDatabaseIdLine) when it is
    // none, before any statement or name is built with it.
    qlonglong requireSiteId() const;
    // "SYN_" + database id + "_" + database (the id checked as requireSiteId() does).
    QString shadowDatabase() const;
    // The request lines' values (each as typed, the database id in its one form;
    // localDb is the chosen database).
    link::RequestValues requestValues() const;
};

// The one form of a site's database id, whatever text holds it ("07", " 7 "): a
// whole number from 1 to 2147483647. File names, masks, the shadow database and
// requests all use QString::number of it. nullopt for anything else.
std::optional<qlonglong> parseSiteDatabaseId(const QString &text);
// The line that refuses `text` as a database id.
QString invalidDatabaseIdLine(const QString &text);

// Opens one request connection to the replication server for a command: the
// window runs its proxy set-up first and applies its time-outs. The session is
// connected when the server could be reached (Session::connected()).
using RequestOpener = std::function<std::unique_ptr<link::Session>(link::Command)>;

// Receives one log line (the window's mylog: append, process events, scroll).
using LogSink = std::function<void(const QString &)>;

// `open`, and when a connection fails because TLS was refused (the server's
// certificate or key, or no TLS at all) one log line that says so; the sender then
// reports the missing connection in its own words as before.
RequestOpener reportingTlsRefusals(RequestOpener open, LogSink log);

// How an action ended: done, or failed with the log line that tells why. The
// command line decides its exit code from it and prints that line last.
struct ActionResult {
    bool ok = true;
    QString failure;  // failed: the line that tells why

    static ActionResult done() { return {}; }
    static ActionResult failed(const QString &line) { return {false, line}; }
    explicit operator bool() const { return ok; }
};

struct ActionContext {
    Connection &db;           // the local connection (MyConnection1)
    LogSink log;              // never null
    ActionValues values;
    RequestOpener openRequest;  // null for actions that never reach the server
    // The token form of the requests, shared by every action of the program; null:
    // the original request lines.
    std::shared_ptr<link::RequestAuth> auth = {};

    // The last line said through say() or sink(): an action that fails names it.
    mutable QString lastSaid = {};

    void say(const QString &line) const {
        lastSaid = line;
        log(line);
    }
    // say() as a sink for helpers that take one (the context must outlive it).
    LogSink sink() const {
        return [this](const QString &line) { say(line); };
    }
    // A request connection for command `c` (openRequest), with the token form's
    // lines already sent when there is one; null when there is no opener.
    std::unique_ptr<link::Session> request(link::Command c) const;
    // Failed, with the line this context said last.
    ActionResult failed() const { return ActionResult::failed(lastSaid); }
    // When `e` is a lock-wait time-out, logs which object the action waited for
    // (a business table held by another program) and returns true.
    bool sayIfLockWait(const DbError &e, const QString &object) const;
};

// The log line of an action that gave up waiting for `object`'s lock.
QString lockWaitLine(const QString &object, unsigned seconds);

}  // namespace zt
