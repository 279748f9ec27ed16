// The exchange with the replication server for one database (mysyncexchange):
// connection and account checks, upload of the waiting transfer archives, the
// synchronisation dialogue, the list of files for this site, downloads,
// unpacking, deletes on the server, and the receiving step at the end.
#pragma once

#include "core/action.h"
#include "link/requests.h"
#include "sync/apply.h"
#include "sync/ftp.h"

#include <functional>

namespace zt {

// Most names of the server's file list taken in one exchange.
constexpr int kMaxListedFiles = 10000;

struct ExchangeOptions {
    FtpSettings ftp;
    // The pause between the uploads and the synchronisation request (only after
    // at least one upload).
    std::function<void()> pause;
    // Called the moment the connection check passed, before the account checks
    // (the window marks the login stale and the exchange as the action to retry).
    std::function<void()> connectionChecked;
    // Called with the replication account's answer as soon as it came (the
    // window's busy count and retry). Both hooks run before anything later can
    // throw, so the window's state is right however the exchange ends.
    std::function<void(link::RequestOutcome)> accountChecked;
    // Called at named moments of receiving ("entry", "renaming", "delfile",
    // "receive"); tests throw from it to stand for a kill at that moment.
    std::function<void(const char *point)> fault;
};

// Where the exchange ended.
enum class ExchangeEnd {
    Done,              // the receiving step ran
    BadDatabaseId,     // the site's database id is none: nothing was asked
    NoConnection,      // the connection check failed
    AccountBusy,       // the server is busy: the window retries on the next port
    AccountRefused,
    LiveRefused,
    FtpConnect,
    Upload,
    SyncConnection,
    Download,
    Unpack,            // a received archive failed: it stays on the server (what came before it is applied)
    Quarantined,       // an archive of this database waits in quarantine: nothing later is received
    DeleteConnection,
    DeleteRefused,
};

struct ExchangeResult {
    ExchangeEnd end = ExchangeEnd::NoConnection;
    bool connectionChecked = false;  // the connection check passed
    int uploaded = 0;
    int downloaded = 0;
    int quarantined = 0;   // archives of this database in quarantine after the exchange
    apply::ReceiveResult received;
    // Failed: the first failure's line: a server's error line, a refused name, an
    // archive that could not be received, the step that ended the exchange, or the
    // receiving step's failure.
    ActionResult outcome;
};

// The FTP settings of the build (server address, ftp_port, account).
FtpSettings buildFtpSettings();

// Runs the exchange for ctx.values; the connection's current database is the
// shadow database. Failures the steps name end it with their log line; a peer that
// closes mid-request or a failing structure statement throws.
ExchangeResult syncExchange(const ActionContext &ctx, const ExchangeOptions &options);

// The structure answer for table `table` of the business database: the table's
// name, a TAB and its create statement as the server's outfile writes them; empty
// when there is no such table.
QString structureAnswer(const ActionContext &ctx, const QString &table);

}  // namespace zt
