// An INI file read and written the way the Windows profile-string functions do it:
// every value is written at once (the file is created on the first write), sections
// and keys match in any letter case, values are trimmed and lose one pair of
// enclosing quotes, and a value is read up to 2047 characters. Booleans are "1"/"0"
// and read true for any whole number but 0; integers are decimal and read "0x" +
// hex digits as hexadecimal; a value that is not a whole number reads as the default.
//
// The text is in the deployment's ANSI code page (core/ansicodec.h). Every write
// goes to a new file in the same folder that then replaces the old one, so a crash
// or a full disk never leaves a truncated file. Lines and sections the program does
// not know are kept as they are.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace zt {

// A whole number as the profile functions read it: optional sign and decimal digits,
// or "0x" and up to eight hex digits (taken as 32 bits); surrounding blanks ignored.
std::optional<qint32> parseProfileInt(const QString &text);

class IniFile {
public:
    static constexpr int kMaxValueLength = 2047;

    explicit IniFile(const QString &path) : path_(path) {}
    const QString &path() const { return path_; }

    // A missing file, section or key (or an unreadable file) gives the default.
    QString readString(const QString &section, const QString &key, const QString &dflt) const;
    qint32 readInteger(const QString &section, const QString &key, qint32 dflt) const;
    bool readBool(const QString &section, const QString &key, bool dflt) const;
    // nullopt when the key is not there.
    std::optional<QString> readValue(const QString &section, const QString &key) const;

    // False when the file could not be written; `error` then says why.
    bool writeString(const QString &section, const QString &key, const QString &value, QString *error = nullptr);
    bool writeInteger(const QString &section, const QString &key, qint32 value, QString *error = nullptr);
    bool writeBool(const QString &section, const QString &key, bool value, QString *error = nullptr);

    // The pure edit behind writeString: `text` with the key set (section added at
    // the end when missing, key added after the section's last entry).
    static QString withValue(const QString &text, const QString &section, const QString &key, const QString &value);
    static std::optional<QString> valueIn(const QString &text, const QString &section, const QString &key);

private:
    QString path_;
};

}  // namespace zt
