// The ANSI code page of settings.ini and of the files the database server writes
// (ztreplication.conf: ansi_codepage, default windows-1250). Lossless both ways:
// a byte the code page leaves undefined maps to the code point of the same value.
// Known: windows-1250 (Latin 2, Serbian Latin), windows-1251 (Cyrillic),
// windows-1252 (Western); names also as "cp1250" or "1250", any letter case.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace zt {

class AnsiCodec {
public:
    // The code page of that name; nothing when the name is not known.
    static std::optional<AnsiCodec> forName(const QString &name);
    static QStringList knownNames();

    QString name() const;
    QString decode(const QByteArray &bytes) const;
    // A character the code page cannot hold becomes '?'.
    QByteArray encode(const QString &text) const;

private:
    struct Reverse;
    AnsiCodec(int number, const char16_t *high);
    int number_;
    const char16_t *high_;
    const Reverse *reverse_ = nullptr;
};

// The deployment's code page (buildConfig().ansiCodepage). An unknown name is
// reported once on stderr and windows-1250 is used, so the program still reads its
// files rather than refusing to start.
const AnsiCodec &ansiCodec();

QString decodeAnsi(const QByteArray &bytes);
QByteArray encodeAnsi(const QString &text);

}  // namespace zt
