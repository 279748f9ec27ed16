// Certificates for tests of what a TLS client refuses: issued by the test services'
// CA (expired, not yet valid, for another name) or by a CA of their own. EC P-256
// keys; PEM files in a folder the caller owns.
#pragma once

#include <QString>
#include <QStringList>

namespace zt::test {

struct CertFiles {
    QString cert, key;
};

// A new self-signed CA in `dir` under `name` (files name.pem and name.key).
CertFiles makeCa(const QString &dir, const QString &name);

// A server certificate in `dir` under `name`, signed by `ca`, for the subject
// alternative names `sans` ("IP:127.0.0.1", "DNS:localhost"), valid from `fromDays`
// to `toDays` days from now (negative: in the past).
CertFiles issueCert(const QString &dir, const QString &name, const CertFiles &ca, const QStringList &sans,
                    int fromDays = -1, int toDays = 30);

}  // namespace zt::test
