// A small read-only stand-in for the current user's registry hive: named string
// values per key path, kept in appEnv().configDir + "/registry" (UTF-8 text).
//
//   ; comment
//   [Software\Dravelin\Tarvonik]
//   PID=4F1A0C
//
// Key paths are backslash-separated, relative to the current user (a leading
// "HKEY_CURRENT_USER\" is accepted), and match in any letter case with leading or
// trailing backslashes ignored; value names match in any letter case; a value is the
// rest of its line after the first '=', as written. The program only reads it.
#pragma once

#include <QString>
#include <optional>

namespace zt {

class UserRegistry {
public:
    explicit UserRegistry(const QString &path) : path_(path) {}
    static QString defaultPath();

    bool keyExists(const QString &keyPath) const;
    std::optional<QString> readString(const QString &keyPath, const QString &name) const;

private:
    QString path_;
};

}  // namespace zt
