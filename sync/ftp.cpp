#include "sync/ftp.h"

#include <QFile>
#include <QSaveFile>
#include <QUrl>
#include <curl/curl.h>

namespace zt {

// The transfers run on a multi handle of their own that lives as long as the login:
// its connection cache keeps the control connection between transfers.
struct FtpClient::Handle {
    CURL *curl = nullptr;
    CURLM *multi = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    ~Handle() {
        if (multi) curl_multi_cleanup(multi);
        if (curl) curl_easy_cleanup(curl);
    }
};

// The login a KeepLogin scope keeps between two FtpClients of one exchange.
struct FtpClient::Kept {
    std::unique_ptr<Handle> handle;
    FtpSettings settings;
    int scopes = 0;
};

FtpClient::Kept &FtpClient::kept() {
    thread_local Kept k;
    return k;
}

FtpClient::KeepLogin::KeepLogin() { ++kept().scopes; }

FtpClient::KeepLogin::~KeepLogin() {
    Kept &k = kept();
    if (--k.scopes == 0) k.handle.reset();
}

namespace {
bool sameLogin(const FtpSettings &a, const FtpSettings &b) {
    return a.host == b.host && a.port == b.port && a.user == b.user && a.password == b.password &&
           a.tls.enabled == b.tls.enabled && a.tls.caFile == b.tls.caFile && a.tls.pin == b.tls.pin;
}

size_t readFromFile(char *buf, size_t size, size_t n, void *userdata) {
    const qint64 got = static_cast<QFile *>(userdata)->read(buf, qint64(size * n));
    return got < 0 ? CURL_READFUNC_ABORT : size_t(got);
}

// Where a download goes, and how much of it may come.
struct Download {
    QSaveFile *file;
    qint64 written = 0;
    qint64 max = 0;
    bool tooBig = false;
};

size_t writeToFile(char *buf, size_t size, size_t n, void *userdata) {
    auto *d = static_cast<Download *>(userdata);
    const qint64 bytes = qint64(size * n);
    if (d->written + bytes > d->max) {
        d->tooBig = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    const qint64 put = d->file->write(buf, bytes);
    if (put > 0) d->written += put;
    return put < 0 ? 0 : size_t(put);
}
}  // namespace

FtpClient::FtpClient(const FtpSettings &settings) : settings_(settings) {}

FtpClient::~FtpClient() { disconnect(); }

QByteArray FtpClient::urlOf(const QString &name) const {
    // A relative path after the host: the file in the login (home) folder.
    return "ftp://" + QUrl::toAce(settings_.host) + ":" + QByteArray::number(settings_.port) + "/" +
           QUrl::toPercentEncoding(name);
}

// Takes up the kept login: libcurl reuses the control connection from the handle's
// cache, or logs in again when the server closed it meanwhile.
bool FtpClient::resume() {
    Kept &k = kept();
    if (!k.handle || !sameLogin(k.settings, settings_)) {
        k.handle.reset();
        return false;
    }
    h_ = std::move(k.handle);
    const QByteArray home = urlOf(QString());
    curl_easy_setopt(h_->curl, CURLOPT_URL, home.constData());
    curl_easy_setopt(h_->curl, CURLOPT_NOBODY, 1L);
    const bool ok = perform(QString());
    curl_easy_setopt(h_->curl, CURLOPT_NOBODY, 0L);
    if (!ok) h_.reset();
    return ok;
}

bool FtpClient::connect() {
    disconnect();
    if (resume()) {
        usable_ = true;
        return true;
    }
    h_ = std::make_unique<Handle>();
    h_->curl = curl_easy_init();
    h_->multi = curl_multi_init();
    if (!h_->curl || !h_->multi) {
        error_ = QStringLiteral("FTP: out of memory");
        return false;
    }
    CURL *c = h_->curl;
    const QByteArray user = settings_.user.toUtf8(), pass = settings_.password.toUtf8();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h_->errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_PROXY, "");   // never the environment's proxy
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(c, CURLOPT_PASSWORD, pass.constData());
    curl_easy_setopt(c, CURLOPT_FTPPORT, nullptr);  // passive
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPRT, 1L);
    curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);  // TYPE I
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(settings_.connectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, long((settings_.responseTimeoutMs + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(settings_.stallTimeoutSec));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (settings_.tls.enabled) {
        // "AUTH TLS" before the login, then "PROT P": the password and every file
        // travel encrypted; a server that cannot do it is refused.
        curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
        link::applyTls(c, settings_.tls);
    }
    // Logging in without a transfer: the home folder, no listing.
    const QByteArray home = urlOf(QString());
    curl_easy_setopt(c, CURLOPT_URL, home.constData());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    const bool ok = perform(QString());
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    if (!ok) h_.reset();
    usable_ = ok;
    return ok;
}

bool FtpClient::perform(const QString &what) {
    h_->errbuf[0] = 0;
    // Not curl_easy_perform: after the EPSV reply it may wait a whole second (its
    // longest poll) before opening the data connection; here a poll lasts 20 ms at most.
    CURLcode rc = CURLE_OK;
    CURLMcode mc = curl_multi_add_handle(h_->multi, h_->curl);
    int running = 1;
    while (mc == CURLM_OK) {
        mc = curl_multi_perform(h_->multi, &running);
        if (mc != CURLM_OK || running == 0) break;
        mc = curl_multi_poll(h_->multi, nullptr, 0, 20, nullptr);
    }
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(h_->multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == h_->curl) rc = m->data.result;
    curl_multi_remove_handle(h_->multi, h_->curl);
    if (mc != CURLM_OK && rc == CURLE_OK) {
        error_ = QString::fromUtf8(curl_multi_strerror(mc));
        return false;
    }
    if (rc == CURLE_OK) return true;
    QString detail = QString::fromUtf8(h_->errbuf[0] ? h_->errbuf : curl_easy_strerror(rc));
    // The text goes to the log: the account never does, even if a server echoes it.
    for (const QString &secret : {settings_.password, settings_.user})
        if (!secret.isEmpty()) detail.replace(secret, QStringLiteral("***"));
    if (settings_.tls.enabled && link::isTlsFailure(rc))
        detail = link::tlsFailureLine(settings_.host + QLatin1Char(':') + QString::number(settings_.port), rc, detail);
    error_ = what.isEmpty() ? detail : what + QStringLiteral(": ") + detail;
    return false;
}

bool FtpClient::put(const QString &localPath, const QString &name) {
    if (!h_) {
        error_ = QStringLiteral("FTP not connected");
        return false;
    }
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly)) {
        error_ = localPath + QStringLiteral(": ") + file.errorString();
        return false;
    }
    CURL *c = h_->curl;
    const QByteArray url = urlOf(name);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_APPEND, 0L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readFromFile);
    curl_easy_setopt(c, CURLOPT_READDATA, &file);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(file.size()));
    const bool ok = perform(name);
    usable_ = ok;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    return ok;
}

bool FtpClient::get(const QString &name, const QString &localPath) {
    if (!h_) {
        error_ = QStringLiteral("FTP not connected");
        return false;
    }
    QSaveFile out(localPath);
    if (!out.open(QIODevice::WriteOnly)) {
        error_ = localPath + QStringLiteral(": ") + out.errorString();
        return false;
    }
    CURL *c = h_->curl;
    const QByteArray url = urlOf(name);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    Download d{&out, 0, settings_.maxDownloadBytes};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
    const bool ok = perform(name);
    usable_ = ok;
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    if (d.tooBig)
        error_ = name + QStringLiteral(": fajl je veći od %1 bajtova").arg(settings_.maxDownloadBytes);
    // A full disk is said as such (Qt reports ENOSPC as a resource error).
    const auto diskFull = [&] {
        error_ = QStringLiteral("disk je pun, fajl %1 ne može da se upiše").arg(localPath);
    };
    if (!ok) {
        if (out.error() == QFileDevice::ResourceError) diskFull();
        out.cancelWriting();
        return false;
    }
    if (!out.commit()) {
        if (out.error() == QFileDevice::ResourceError) diskFull();
        else error_ = localPath + QStringLiteral(": ") + out.errorString();
        return false;
    }
    return true;
}

void FtpClient::disconnect() {
    Kept &k = kept();
    if (h_ && usable_ && k.scopes > 0) {
        k.handle = std::move(h_);
        k.settings = settings_;
    }
    h_.reset();
    usable_ = false;
}

}  // namespace zt
