// The doctor's checks of the replication server: its command channel through the
// configured route, the FTP login and the server's clock.
#include "setup/doctor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QUrl>
#include <cstring>
#include <curl/curl.h>

namespace zt::doctor {

// Opens a session for CheckConnection, sends that command with no values and expects exactly the
// line "OK". A null session or one that is not connected fails with the session's error text
// (empty for a null session) and hints about the route. Any other reply is shown cut to 60
// characters. A std::exception from the route or the session becomes a failing check instead of
// leaving the function.
Check serverCheck(const RequestOpener &openRequest) {
    const QString name = QStringLiteral("replication server");
    try {
        std::unique_ptr<link::Session> s = openRequest(link::Command::CheckConnection);
        if (!s || !s->connected())
            return {name, false,
                    (s ? s->errorText() : QString()) +
                        QStringLiteral("; check the proxy settings under \"Administracija\", the server choice and "
                                       "that the server runs")};
        s->send(link::Command::CheckConnection, link::RequestValues());
        const QString reply = s->readLine();
        s->close();
        if (reply == QLatin1String("OK")) return {name, true, QStringLiteral("answers through the configured route")};
        return {name, false, QStringLiteral("answered \"") + reply.left(60) + QStringLiteral("\" instead of OK")};
    } catch (const std::exception &e) {
        return {name, false, QString::fromLocal8Bit(e.what())};
    }
}

namespace {

// The read position in the probe text: data advances and left shrinks as curl pulls bytes.
struct Upload {
    const char *data;
    size_t left;
};

// Copies at most size*n bytes. It returns 0 once left reaches zero, which curl takes as the end of
// the upload.
size_t readProbe(char *buf, size_t size, size_t n, void *user) {
    auto *u = static_cast<Upload *>(user);
    const size_t take = std::min(size * n, u->left);
    std::memcpy(buf, u->data, take);
    u->data += take;
    u->left -= take;
    return take;
}

// Accepts and drops any body the server sends, so nothing is printed on standard output, where
// curl writes by default.
size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

// Stores a small file, reads its time back (MDTM, the server's clock in UTC) and
// removes it. The offset is the server's time minus ours (seconds; MDTM has no finer
// unit, so +-1 s is noise).
std::optional<qint64> serverClockOffset(const FtpSettings &ftp, QString &error) {
    // If no handle can be made, no offset is returned and error is left as it was.
    CURL *c = curl_easy_init();
    if (!c) return std::nullopt;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const QByteArray user = ftp.user.toUtf8(), pass = ftp.password.toUtf8();
    const QByteArray name = "ztdoctor-" + QByteArray::number(QCoreApplication::applicationPid()) + ".tmp";
    // QUrl::toAce turns an internationalized host name into ASCII for the URL. base, ending in
    // "/", is used later for the delete command.
    const QByteArray base = "ftp://" + QUrl::toAce(ftp.host) + ":" + QByteArray::number(ftp.port) + "/";
    const QByteArray url = base + name;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    // An empty proxy together with NOPROXY "*" makes curl ignore proxy environment variables and
    // connect directly.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(c, CURLOPT_PASSWORD, pass.constData());
    // A null FTPPORT keeps passive mode, here tried with EPSV first.
    curl_easy_setopt(c, CURLOPT_FTPPORT, nullptr);
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(ftp.connectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // NOSIGNAL lets the timeouts work without signals.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);

    std::optional<qint64> offset;
    static const char probe[] = "ztreplication doctor\n";
    // The size leaves out the terminating NUL of the literal.
    Upload u{probe, sizeof probe - 1};
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readProbe);
    curl_easy_setopt(c, CURLOPT_READDATA, &u);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(u.left));
    CURLcode rc = curl_easy_perform(c);
    // The local time is taken right after the store completes, to match the stamp the server gives
    // the file. An MDTM time of 1000 against 997 here gives +3: this machine is 3 s behind.
    const qint64 stored = QDateTime::currentSecsSinceEpoch();
    if (rc == CURLE_OK) {
        // The second transfer on the same URL asks only for the file time, with no download.
        curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_FILETIME, 1L);
        rc = curl_easy_perform(c);
        curl_off_t t = -1;
        // t stays -1 when the server gives no time. The MDTM message is set only when the transfer
        // itself succeeded; otherwise curl's error is used below.
        if (rc == CURLE_OK && curl_easy_getinfo(c, CURLINFO_FILETIME_T, &t) == CURLE_OK && t >= 0)
            offset = qint64(t) - stored;
        else if (rc == CURLE_OK)
            error = QStringLiteral("the FTP server tells no file times (MDTM)");
        // removed in any case
        curl_slist *quote = curl_slist_append(nullptr, ("DELE " + name).constData());
        // The DELE is sent as a quote command on the folder URL after login. Its result is not
        // checked.
        curl_easy_setopt(c, CURLOPT_URL, base.constData());
        curl_easy_setopt(c, CURLOPT_FILETIME, 0L);
        curl_easy_setopt(c, CURLOPT_QUOTE, quote);
        curl_easy_perform(c);
        // The quote option is cleared before the list is freed, because curl keeps only a pointer
        // to the list.
        curl_easy_setopt(c, CURLOPT_QUOTE, nullptr);
        curl_slist_free_all(quote);
    }
    // Fills the error only when nothing more specific was set, preferring curl's detailed buffer
    // to the generic code text. The password is masked in case it appears in the message.
    if (rc != CURLE_OK && error.isEmpty()) {
        error = QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(rc));
        if (!ftp.password.isEmpty()) error.replace(ftp.password, QStringLiteral("***"));
    }
    curl_easy_cleanup(c);
    return offset;
}

}  // namespace

// Tests the login with FtpClient, then measures the clock on a separate curl connection. A failed
// login returns at once, with no clock check.
QList<Check> ftpChecks(const FtpSettings &ftp, qint64 clockToleranceSec) {
    QList<Check> out;
    FtpClient client(ftp);
    const bool in = client.connect();
    // The error text is read before the client is disconnected.
    const QString error = client.errorText();
    client.disconnect();
    const QString account = ftp.user + QLatin1Char('@') + ftp.host + QLatin1Char(':') + QString::number(ftp.port);
    if (!in) {
        out << Check{QStringLiteral("FTP login"), false,
                     account + QStringLiteral(": ") + error +
                         QStringLiteral("; check ftp_user, ftp_password and ftp_port in ztreplication.conf")};
        return out;
    }
    out << Check{QStringLiteral("FTP login"), true, account};
    QString why;
    const auto offset = serverClockOffset(ftp, why);
    // Without an offset, the clock check fails with the reason from serverClockOffset.
    if (!offset)
        out << Check{QStringLiteral("clock"), false,
                     QStringLiteral("cannot compare with the server's (") + why +
                         QStringLiteral("): the account must be able to store and delete a file")};
    else
        out << clockCheck(*offset, clockToleranceSec);
    return out;
}

}  // namespace zt::doctor
