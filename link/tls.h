// TLS of the client's two channels to the replication server (command channel and
// FTP), both made by libcurl: how the server's certificate is checked, and the one
// log line that tells why a connection was refused.
#pragma once

#include <QString>

typedef void CURL;

namespace zt::link {

struct TlsSettings {
    bool enabled = true;   // false: plain, only where the deployment asks for it
    // PEM file of the certificate authorities to trust; empty: the system's store,
    // unless a pin is given (then the pin alone decides).
    QString caFile;
    // Public-key pins in libcurl's form: "sha256//" + base64, several joined by ';'.
    QString pin;
};

// Sets up `curl` to check the server's certificate as `tls` says (certificate
// chain and name, or pin). Nothing for a plain setting.
void applyTls(CURL *curl, const TlsSettings &tls);

// True when libcurl's result `code` is a refusal of TLS (certificate, pin, handshake).
bool isTlsFailure(int code);

// The log line of a refused TLS connection to `server` ("host:port"), from
// libcurl's result and its error text (a time-out: the handshake was never answered).
QString tlsFailureLine(const QString &server, int code, const QString &detail);

}  // namespace zt::link
