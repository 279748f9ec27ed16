/*
 * Sets up TLS on a libcurl handle, classifies libcurl result codes as TLS refusals, and turns a
 * refusal into one log line. applyTls decides between chain-and-name checking and pin-only
 * checking. tlsFailureLine picks the reason from the code first and from libcurl's error text
 * next.
 */
#include "link/tls.h"

#include <QFile>
#include <curl/curl.h>

namespace zt::link {

void applyTls(CURL *curl, const TlsSettings &tls) {
    if (!tls.enabled) return;
    // libcurl copies the strings it is given.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);  // not HTTP inside
    // Example: a pin with no CA file turns both checks off and leaves the pin to decide. A pin
    // together with a CA file keeps chain and name checking and adds the pin.
    const bool pinOnly = !tls.pin.isEmpty() && tls.caFile.isEmpty();
    // A pin names the server's key itself: no authority and no name is needed then.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, pinOnly ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, pinOnly ? 0L : 2L);
    if (!tls.caFile.isEmpty()) {
        // encodeName converts the path to the local file-name encoding that libcurl expects.
        curl_easy_setopt(curl, CURLOPT_CAINFO, QFile::encodeName(tls.caFile).constData());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);  // that file only, not the system's folder too
    }
    if (!tls.pin.isEmpty()) curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, tls.pin.toUtf8().constData());
}

// CURLE_OPERATION_TIMEDOUT is not counted here, although tlsFailureLine has a wording for it when
// it is passed one.
bool isTlsFailure(int code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

QString tlsFailureLine(const QString &server, int code, const QString &detail) {
    // The detail text is lowered so the substring checks ignore case. Code checks come first, then
    // text checks. So CURLE_PEER_FAILED_VERIFICATION with "certificate has expired" yields the
    // expiry reason, not the issuer one.
    const QString d = detail.toLower();
    QString why;
    if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
        why = QStringLiteral("javni ključ servera nije onaj iz tls_pin");
    else if (code == CURLE_SSL_CACERT_BADFILE)
        why = QStringLiteral("fajl tls_ca_file ne može da se pročita");
    else if (code == CURLE_USE_SSL_FAILED)
        why = QStringLiteral("server ne nudi TLS");
    else if (code == CURLE_OPERATION_TIMEDOUT)
        why = QStringLiteral("server nije odgovorio na početak TLS veze (možda ne radi sa TLS-om)");
    else if (d.contains(QLatin1String("expired")))
        why = QStringLiteral("sertifikat servera je istekao");
    else if (d.contains(QLatin1String("not yet valid")))
        why = QStringLiteral("sertifikat servera još ne važi");
    else if (d.contains(QLatin1String("subject name")) || d.contains(QLatin1String("does not match")) ||
             d.contains(QLatin1String("ip address mismatch")) || d.contains(QLatin1String("hostname mismatch")))
        why = QStringLiteral("sertifikat servera ne glasi na adresu ") + server.section(QLatin1Char(':'), 0, -2);
    else if (code == CURLE_PEER_FAILED_VERIFICATION)
        why = QStringLiteral("sertifikat servera ne potiče od pouzdanog izdavača (tls_ca_file)");
    else
        why = QStringLiteral("TLS veza nije uspostavljena (možda server ne radi sa TLS-om)");
    // The address in the name-mismatch reason drops the last ":port" part, so "host:443" becomes
    // "host". %3 carries libcurl's own text.
    return QStringLiteral("Veza sa serverom %1 je prekinuta: %2 (%3).").arg(server, why, detail);
}

}  // namespace zt::link
