// TLS over one socket with OpenSSL: the hub's side of the command channel, and a
// client side for tools and tests. Every wait is bounded by the caller's time;
// the socket is switched to non-blocking and written without SIGPIPE.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zt::hub {

// Settings and keys of one side, shared by its connections.
class TlsContext {
public:
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    // A server offering the certificate chain of `certFile` (PEM, the server's own
    // certificate first) with the private key of `keyFile`; null with `error` set.
    static std::shared_ptr<TlsContext> server(const QString &certFile, const QString &keyFile, QString &error);
    // A client that trusts the CA certificates of `caFile` (PEM) only.
    static std::shared_ptr<TlsContext> client(const QString &caFile, QString &error);

    SSL_CTX *get() const { return ctx_; }
    bool isServer() const { return server_; }

private:
    TlsContext(SSL_CTX *ctx, bool server) : ctx_(ctx), server_(server) {}
    SSL_CTX *ctx_;
    bool server_;
};

enum class TlsIo { Ok, Timeout, Closed, Error };

// One TLS connection on a connected socket `fd` (not owned: the caller closes it).
class TlsStream {
public:
    TlsStream(int fd, std::shared_ptr<TlsContext> ctx);
    ~TlsStream();
    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;

    // The handshake within `ms`. A client checks the server's certificate against
    // `peerName` (an IP address or a host name). false: error() says why.
    bool handshake(int ms, const QString &peerName = QString());
    // Up to `max` bytes appended to `out` within `ms`.
    TlsIo read(QByteArray &out, int max, int ms);
    // All of `bytes` within `ms` of each stall.
    TlsIo write(const QByteArray &bytes, int ms);
    // What the socket takes now of `n` bytes, without waiting: the bytes taken, 0
    // for none (call again with the same bytes), -1 when the connection failed.
    qint64 writeSome(const char *data, qint64 n);
    // Bytes already decrypted and waiting.
    bool pending() const;
    // Sends the closing alert (without waiting for the peer's).
    void closeNotify();
    QString error() const { return error_; }

private:
    // Waits for what OpenSSL asked for after result `rc`; false on time-out or error.
    TlsIo waitFor(int rc, int ms);
    int fd_;
    std::shared_ptr<TlsContext> ctx_;
    SSL *ssl_ = nullptr;
    QString error_;
};

// The SHA-256 pin of the public key in a PEM certificate file, as libcurl takes it
// ("sha256//" + base64); empty when the file cannot be read.
QString publicKeyPin(const QString &certFile);

}  // namespace zt::hub
