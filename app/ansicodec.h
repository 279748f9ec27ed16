// The ANSI code page of settings.ini and of the files the database server writes
// (ztreplication.conf: ansi_codepage, default windows-1250). Lossless both ways:
// a byte the code page leaves undefined maps to the code point of the same value.
#pragma once

#include <QByteArray>
#include <QString>

namespace zt {

QString decodeAnsi(const QByteArray &bytes);
QByteArray encodeAnsi(const QString &text);

}  // namespace zt
