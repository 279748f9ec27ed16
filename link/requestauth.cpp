#include "link/requestauth.h"

namespace zt::link {

QByteArray RequestAuth::prefix(Command c) const {
    if (c == Command::CheckConnection || c == Command::CreateDatabaseId) return {};
    // A new check of the replication account starts afresh.
    const QString token = c == Command::CheckRepUser || token_.isEmpty() ? QStringLiteral("-") : token_;
    return encodeLine(QStringLiteral("ztauth")) + encodeLine(token);
}

bool RequestAuth::issuesToken(Command c) { return c == Command::CheckRepUser || c == Command::NewCheckZtLiveUser; }

void RequestAuth::accept(const QString &tokenLine) {
    // Only what a token can be: the server's URL-safe base64; anything else ("-",
    // an empty line after a time-out) is no token.
    bool plain = !tokenLine.isEmpty() && tokenLine.size() <= 2048;
    for (QChar ch : tokenLine)
        plain = plain && ((ch.isLetterOrNumber() && ch.unicode() < 128) || ch == QLatin1Char('-') || ch == QLatin1Char('_'));
    token_ = plain && tokenLine != QLatin1String("-") ? tokenLine : QString();
}

void RequestAuth::forget() { token_.clear(); }

bool RequestAuth::hasToken() const { return !token_.isEmpty(); }

}  // namespace zt::link
