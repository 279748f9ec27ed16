// Placeholder (Latin-1) until the code pages are written.
#include "app/ansicodec.h"

namespace zt {
QString decodeAnsi(const QByteArray &bytes) { return QString::fromLatin1(bytes); }
QByteArray encodeAnsi(const QString &text) { return text.toLatin1(); }
}  // namespace zt
