/*
 * Builds throw-away X.509 certificates for tests with OpenSSL: makeCa writes a self-signed CA, and
 * issueCert reads a CA back from its PEM files and signs a server certificate with it. Both
 * generate a fresh EC P-256 key, fill a version 3 certificate through newCert, add extensions
 * through addExtension, sign with SHA-256 and write the certificate and key as PEM through
 * writePem. Each OpenSSL step they check goes through check, which throws std::runtime_error with
 * a short label.
 */
#include "testcerts.h"

#include <QFile>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace zt::test {

namespace {
void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names both issuer and subject so that values that refer to them, such as "hash" for
// the subject key identifier, can be resolved when the extension is built.
void addExtension(X509 *cert, X509 *issuer, int nid, const QString &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.toLatin1().constData());
    check(ext && X509_add_ext(cert, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
}

void writePem(const QString &path, bool key, void *object) {
    BIO *bio = BIO_new_file(QFile::encodeName(path).constData(), "w");
    check(bio, "file");
    const int ok = key ? PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY *>(object), nullptr, nullptr, 0,
                                                  nullptr, nullptr)
                       : PEM_write_bio_X509(bio, static_cast<X509 *>(object));
    // The file is closed before the result is checked, so a failed write does not leave it open.
    BIO_free(bio);
    check(ok == 1, "write");
}

// reader is one of OpenSSL's PEM_read_bio_* functions, so the same code loads a certificate or a
// private key; no password callback is passed, and writePem writes keys without a cipher.
template <typename T>
T *readPem(const QString &path, T *(*reader)(BIO *, T **, pem_password_cb *, void *)) {
    BIO *bio = BIO_new_file(QFile::encodeName(path).constData(), "r");
    check(bio, "read");
    T *out = reader(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    check(out, "parse");
    return out;
}

// A certificate for `key` named `name`, issued by `issuer` (itself when null); signed later.
X509 *newCert(EVP_PKEY *key, const QString &name, X509 *issuer, int fromDays, int toDays) {
    X509 *cert = X509_new();
    check(cert, "new");
    // Version value 2 means X.509 version 3, which extensions need.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit of the first random byte keeps the serial a positive number of at most
    // 8 bytes once encoded.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Validity is relative to now in whole days: fromDays -1 and toDays 30 give a window from one
    // day ago to 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), long(fromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), long(toDays) * 86400);
    X509_NAME *subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(name.toUtf8().constData()), -1, -1, 0);
    // A self-signed certificate names itself as issuer.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
    X509_set_pubkey(cert, key);
    return cert;
}
}  // namespace

CertFiles makeCa(const QString &dir, const QString &name) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    check(key, "key");
    // The CA is valid from yesterday for 30 days and is its own issuer.
    X509 *cert = newCert(key, name, nullptr, -1, 30);
    addExtension(cert, cert, NID_basic_constraints, QStringLiteral("critical,CA:TRUE"));
    addExtension(cert, cert, NID_key_usage, QStringLiteral("critical,keyCertSign,cRLSign"));
    addExtension(cert, cert, NID_subject_key_identifier, QStringLiteral("hash"));
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
    const CertFiles out{dir + QLatin1Char('/') + name + QStringLiteral(".pem"),
                        dir + QLatin1Char('/') + name + QStringLiteral(".key")};
    writePem(out.cert, false, cert);
    writePem(out.key, true, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

CertFiles issueCert(const QString &dir, const QString &name, const CertFiles &ca, const QStringList &sans,
                    int fromDays, int toDays) {
    // The CA is loaded from its files, so any CA on disk can sign, not only one made in this run.
    X509 *caCert = readPem<X509>(ca.cert, PEM_read_bio_X509);
    EVP_PKEY *caKey = readPem<EVP_PKEY>(ca.key, PEM_read_bio_PrivateKey);
    EVP_PKEY *key = EVP_EC_gen("P-256");
    check(key, "key");
    X509 *cert = newCert(key, name, caCert, fromDays, toDays);
    addExtension(cert, caCert, NID_basic_constraints, QStringLiteral("critical,CA:FALSE"));
    addExtension(cert, caCert, NID_ext_key_usage, QStringLiteral("serverAuth"));
    if (!sans.isEmpty()) addExtension(cert, caCert, NID_subject_alt_name, sans.join(QLatin1Char(',')));
    check(X509_sign(cert, caKey, EVP_sha256()) > 0, "sign");
    const CertFiles out{dir + QLatin1Char('/') + name + QStringLiteral(".pem"),
                        dir + QLatin1Char('/') + name + QStringLiteral(".key")};
    writePem(out.cert, false, cert);
    writePem(out.key, true, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(caCert);
    EVP_PKEY_free(caKey);
    return out;
}

}  // namespace zt::test
