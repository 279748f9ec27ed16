/*
 * Wraps OpenSSL for one connected socket, with a time limit on every blocking step. TlsContext
 * builds a shared SSL_CTX for TLS 1.2 or newer. A server context loads a certificate chain and its
 * matching key; a client context verifies peers against a CA file. TlsStream makes the socket
 * non-blocking and attaches a custom BIO that sends with MSG_NOSIGNAL. When an OpenSSL call asks
 * for more reading or writing, waitFor polls the socket and the call is repeated. publicKeyPin
 * stands apart: it hashes a certificate's public key.
 */
#include "hub/tls.h"

#include <QFile>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

namespace zt::hub {

namespace {
using Clock = std::chrono::steady_clock;

// The whole error queue is drained, so old entries never leak into a later message. Example: "TLS
// context: error:...; error:...".
QString lastSslError(const QString &what) {
    QString text = what;
    unsigned long e;
    bool first = true;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += (first ? QStringLiteral(": ") : QStringLiteral("; ")) + QString::fromLatin1(buf);
        first = false;
    }
    return text;
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that went away never raises
// SIGPIPE in a process that did not ignore it.
int bioWrite(BIO *b, const char *data, int len) {
    // The constructor stores the descriptor as a pointer-sized integer in the BIO's data.
    const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    const ssize_t n = ::send(fd, data, size_t(len), MSG_NOSIGNAL);
    // The retry flag on EAGAIN, EWOULDBLOCK or EINTR makes OpenSSL report WANT_WRITE, which
    // waitFor turns into a poll; any other failure leaves the flags clear and surfaces as
    // SSL_ERROR_SYSCALL.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return int(n);
}

int bioRead(BIO *b, char *data, int len) {
    const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    // recv returning 0 (the peer closed) is passed on with no retry flag set.
    const ssize_t n = ::recv(fd, data, size_t(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return int(n);
}

// Only flush reports success: the BIO has nothing buffered to flush.
long bioCtrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO *b) {
    // Marked ready at once. There is no destroy callback, so freeing the BIO never closes the
    // descriptor.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *socketMethod() {
    // Built once on first use (a function-local static) and never freed.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zt socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to 0 through 2^30 ms. A passed deadline gives 0, which waitFor treats as an
    // immediate time-out.
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

SSL_CTX *newContext(bool server) {
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return nullptr;
    // Protocol versions below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Writes may be retried with another buffer after a time-out ends them.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}
}  // namespace

// The context owns the SSL_CTX and frees it here.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::shared_ptr<TlsContext> TlsContext::server(const QString &certFile, const QString &keyFile, QString &error) {
    ERR_clear_error();
    SSL_CTX *ctx = newContext(true);
    if (!ctx) {
        error = lastSslError(QStringLiteral("TLS context"));
        return nullptr;
    }
    // Wrapped at once, so every early return below frees the SSL_CTX through the destructor.
    std::shared_ptr<TlsContext> out(new TlsContext(ctx, true));
    const QByteArray cert = QFile::encodeName(certFile), key = QFile::encodeName(keyFile);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.constData()) != 1) {
        error = lastSslError(QStringLiteral("certificate_file ") + certFile);
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.constData(), SSL_FILETYPE_PEM) != 1) {
        error = lastSslError(QStringLiteral("key_file ") + keyFile);
        return nullptr;
    }
    // Refuses a key that does not belong to the loaded certificate.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        error = lastSslError(QStringLiteral("key_file does not belong to certificate_file"));
        return nullptr;
    }
    return out;
}

std::shared_ptr<TlsContext> TlsContext::client(const QString &caFile, QString &error) {
    ERR_clear_error();
    SSL_CTX *ctx = newContext(false);
    if (!ctx) {
        error = lastSslError(QStringLiteral("TLS context"));
        return nullptr;
    }
    std::shared_ptr<TlsContext> out(new TlsContext(ctx, false));
    const QByteArray ca = QFile::encodeName(caFile);
    if (SSL_CTX_load_verify_locations(ctx, ca.constData(), nullptr) != 1) {
        error = lastSslError(QStringLiteral("CA file ") + caFile);
        return nullptr;
    }
    // No callback: the handshake fails on any certificate that does not verify. The name is
    // checked only when handshake() is given a peerName.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return out;
}

TlsStream::TlsStream(int fd, std::shared_ptr<TlsContext> ctx) : fd_(fd), ctx_(std::move(ctx)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ssl_ = SSL_new(ctx_->get());
    BIO *bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
    if (bio) {
        BIO_set_data(bio, reinterpret_cast<void *>(intptr_t(fd_)));
        // One BIO for both directions. If SSL_new or BIO_new fails, ssl_ ends up null and
        // handshake() reports out of memory.
        SSL_set_bio(ssl_, bio, bio);
    } else if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

TlsStream::~TlsStream() {
    if (ssl_) SSL_free(ssl_);
}

TlsIo TlsStream::waitFor(int rc, int ms) {
    // ZERO_RETURN means the peer's closing alert arrived. SYSCALL with an empty error queue is a
    // bare close. Everything else is an Error carrying the queue.
    const int why = SSL_get_error(ssl_, rc);
    short events = 0;
    if (why == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else if (why == SSL_ERROR_ZERO_RETURN) return TlsIo::Closed;
    else if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        // the peer closed the socket without a closing alert
        error_ = QStringLiteral("connection closed");
        return TlsIo::Closed;
    } else {
        error_ = lastSslError(QStringLiteral("OpenSSL"));
        return TlsIo::Error;
    }
    // A zero budget gives Timeout without polling.
    if (ms <= 0) return TlsIo::Timeout;
    pollfd p{fd_, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return TlsIo::Timeout;
    if (r < 0) {
        error_ = QStringLiteral("poll failed");
        return TlsIo::Error;
    }
    // Ok only means the socket is ready; the caller repeats its OpenSSL call.
    return TlsIo::Ok;
}

bool TlsStream::handshake(int ms, const QString &peerName) {
    if (!ssl_) {
        error_ = QStringLiteral("TLS: out of memory");
        return false;
    }
    ERR_clear_error();
    // Client side only, and only with a name. When the name parses as an IP address it is matched
    // against IP entries and no SNI is sent; otherwise it is matched as a host name and also sent
    // as SNI.
    if (!ctx_->isServer() && !peerName.isEmpty()) {
        const QByteArray name = peerName.toUtf8();
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
        // an address is checked against the certificate's IP names, a name against its DNS names
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) != 1) {
            X509_VERIFY_PARAM_set1_host(param, name.constData(), 0);
            SSL_set_tlsext_host_name(ssl_, name.constData());
        }
    }
    // One deadline covers every round of the handshake.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int rc = ctx_->isServer() ? SSL_accept(ssl_) : SSL_connect(ssl_);
        if (rc == 1) return true;
        const TlsIo w = waitFor(rc, msLeft(deadline));
        if (w == TlsIo::Ok) continue;
        if (w == TlsIo::Timeout) error_ = QStringLiteral("TLS handshake timed out");
        else if (w == TlsIo::Closed) error_ = QStringLiteral("closed during the TLS handshake");
        // On the client, a failed certificate check replaces the message, so the refusal says
        // which check failed.
        if (!ctx_->isServer() && SSL_get_verify_result(ssl_) != X509_V_OK)
            error_ = QStringLiteral("certificate: ") +
                     QString::fromLatin1(X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
        return false;
    }
}

TlsIo TlsStream::read(QByteArray &out, int max, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Bytes are appended after what out already holds. The buffer grows by max, then shrinks to
    // the bytes read, or back to its old size on failure.
    const qsizetype at = out.size();
    out.resize(at + max);
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, out.data() + at, max);
        // Returns after the first successful SSL_read, even when fewer than max bytes came.
        if (n > 0) {
            out.resize(at + n);
            return TlsIo::Ok;
        }
        const TlsIo w = waitFor(n, msLeft(deadline));
        if (w != TlsIo::Ok) {
            out.resize(at);
            return w;
        }
    }
}

TlsIo TlsStream::write(const QByteArray &bytes, int ms) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        ERR_clear_error();
        // At most 1 MiB per call. After a stall the same pointer and length are passed again,
        // because done is unchanged.
        const int want = int(std::min<qsizetype>(bytes.size() - done, 1 << 20));
        const int n = SSL_write(ssl_, bytes.constData() + done, want);
        if (n > 0) {
            done += n;
            continue;
        }
        // The full ms applies to each stall, not to the whole write.
        const TlsIo w = waitFor(n, ms);
        if (w != TlsIo::Ok) return w;
    }
    return TlsIo::Ok;
}

qint64 TlsStream::writeSome(const char *data, qint64 n) {
    ERR_clear_error();
    const int w = SSL_write(ssl_, data, int(std::min<qint64>(n, 1 << 20)));
    if (w > 0) return w;
    const int why = SSL_get_error(ssl_, w);
    // error_ is not set here; -1 only says the connection failed.
    return why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ ? 0 : -1;
}

// Decrypted bytes are invisible to poll on the socket, so callers must drain them before waiting.
bool TlsStream::pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

void TlsStream::closeNotify() {
    // Only after a finished handshake; a single SSL_shutdown sends the alert and returns.
    if (ssl_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
}

QString publicKeyPin(const QString &certFile) {
    QFile f(certFile);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    const QByteArray pem = f.readAll();
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    // Only the first certificate in the file is read.
    X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) return QString();
    unsigned char *der = nullptr;
    // Hashes the DER-encoded public key, not the whole certificate, so a renewed certificate with
    // the same key keeps its pin.
    const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    X509_free(cert);
    if (len <= 0) return QString();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_Digest(der, size_t(len), digest, &dlen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return QStringLiteral("sha256//") +
           QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(dlen)).toBase64());
}

}  // namespace zt::hub
