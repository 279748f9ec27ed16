// Waking a receiving site once the hub has published an archive for it: one short
// connection to the site's wake-up listener carrying the line "dosyncnow", so the
// site fetches the archive now instead of at its next period. A wake proves
// nothing: the site still logs in and proves who it is as in any cycle, and a wake
// that fails or comes while the site is busy only leaves the archive for its timer.
#pragma once

#include <QSettings>
#include <QString>
#include <map>

namespace zt::hub {

struct Request;

struct WakeAddress {
    QString host;       // a name or a numeric address (IPv6 without brackets)
    quint16 port = 0;
};
// By the site's database id; a site without an entry is never woken.
using WakeAddresses = std::map<quint32, WakeAddress>;

// Reads the group [wake]: one key per site, "<database id>=HOST:PORT"
// ("[::1]:PORT" for IPv6). False with `error` set on a bad key or value.
bool readWakeAddresses(QSettings &s, WakeAddresses &out, QString &error);

// Wakes every site with an address that job `job` published archives for. The
// catalog query runs here; the connections run on a thread of their own, so this
// never holds the job, its lease or the request. Failures are logged, never thrown.
void wakeReceivers(Request &r, qint64 job);

// Sends "dosyncnow\n" to `to` (connect and write within `timeoutMs`); false with
// `error` set when it could not be delivered.
bool sendWake(const WakeAddress &to, int timeoutMs, QString &error);

}  // namespace zt::hub
