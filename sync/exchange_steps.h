// Pieces the steps of the exchange share (sync/exchange.cpp, sync/receive_step.cpp).
#pragma once

#include "sync/exchange.h"

namespace zt::exchange {

inline const QString kBusyLine = QStringLiteral("Problem sa vezom ili je server zauzet. Pokušajte ponovo. ");

// A request connection that is open, or null.
std::unique_ptr<link::Session> openRequest(const ActionContext &ctx, link::Command c);
// The account of the FTP login: the site's own, sent as the command channel sends
// it (7-bit, '?' for anything else), or the shared one of the build.
FtpSettings ftpFor(const FtpSettings &build, const ActionValues &v);
// A new FTP connection, with its log lines.
bool connectFtp(const ActionContext &ctx, FtpClient &ftp);
// Logs `line` and makes it the exchange's failure unless an earlier one is there.
void failWith(const ActionContext &ctx, ExchangeResult &res, const QString &line);
// Whether a "#" line of the server reports that its work failed (an error, a
// refused or damaged upload, a busy site): the exchange must not end as done.
bool isServerFailureLine(const QString &line);

// "delfile" for `name`; Done when the server answered "OK" (lines as the exchange
// logs them otherwise).
ExchangeEnd deleteOnServer(const ActionContext &ctx, const QString &name);

// The archives the operator put back or left in quarantine, then the listed ones
// in order: each downloaded, unpacked as one step and deleted on the server. Stops
// at the first archive that cannot be received (it stays on the server).
ExchangeEnd receiveArchives(const ActionContext &ctx, const ExchangeOptions &options, const QStringList &names,
                            ExchangeResult &res);

}  // namespace zt::exchange
