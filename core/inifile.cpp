/*
 * Implements IniFile as plain text edits on the whole file. The text is split into Line records
 * that keep each line's own break; valueIn scans them for a key, and withValue rewrites or inserts
 * one entry and joins the lines back. The file methods wrap those two pure functions: reads decode
 * the bytes with decodeAnsi and fall back to defaults on any miss, and writeString reads the old
 * text, edits it and replaces the file through QSaveFile. parseProfileInt turns stored text into a
 * 32-bit integer for readInteger and readBool.
 */
#include "core/inifile.h"

#include "core/ansicodec.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>

namespace zt {

namespace {

const QLatin1String kSectionStart("[");

// "[name]" with anything after the closing bracket ignored, as the profile functions do.
std::optional<QString> sectionName(const QString &line) {
    const QString t = line.trimmed();
    if (!t.startsWith(kSectionStart)) return std::nullopt;
    const qsizetype close = t.indexOf(QLatin1Char(']'));
    // Takes the text between '[' and the first ']', trimmed: "[ Main ] x" gives "Main", and
    // "[Main" with no bracket also gives "Main".
    return (close < 0 ? t.mid(1) : t.mid(1, close - 1)).trimmed();
}

bool isComment(const QString &line) { return line.trimmed().startsWith(QLatin1Char(';')); }

// The key of an entry line, or nothing for lines without '='.
std::optional<QString> entryKey(const QString &line) {
    // Comment lines never yield a key, even when they contain '='.
    if (isComment(line)) return std::nullopt;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0) return std::nullopt;
    // Everything before the first '=' is the key, trimmed, so "Port = 5" has the key "Port"; an
    // empty left side gives an empty key.
    return line.left(eq).trimmed();
}

bool sameName(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// One line of the file and the break that ends it ("\r\n", "\n" or none for
// the last line). Editors on Linux leave files with mixed breaks; each line keeps its own.
struct Line {
    QString text;
    QString end;
};

QList<Line> splitLines(const QString &text) {
    QList<Line> lines;
    qsizetype start = 0;
    // For example, "a\r\nb\nc" gives (a, \r\n), (b, \n) and (c, none). Text that ends in a break
    // yields no empty last line, and empty text yields no lines.
    while (start < text.size()) {
        const qsizetype lf = text.indexOf(QLatin1Char('\n'), start);
        if (lf < 0) {
            lines.append({text.mid(start), QString()});
            break;
        }
        const bool crlf = lf > start && text.at(lf - 1) == QLatin1Char('\r');
        lines.append({text.mid(start, (crlf ? lf - 1 : lf) - start),
                      crlf ? QStringLiteral("\r\n") : QStringLiteral("\n")});
        start = lf + 1;
    }
    return lines;
}

// The break of the first line, for lines the program adds.
QString firstLineEnding(const QList<Line> &lines) {
    // Only the last line can lack a break, so this is the first line's break; a single
    // unterminated line, or no text, gets "\n".
    for (const Line &l : lines)
        if (!l.end.isEmpty()) return l.end;
    return QStringLiteral("\n");
}

}  // namespace

std::optional<qint32> parseProfileInt(const QString &text) {
    const QString t = text.trimmed();
    // Hex needs at least one character after "0x", so a bare "0x" falls through to the decimal
    // check and is refused there.
    if (t.size() > 2 && t.at(0) == QLatin1Char('0') && (t.at(1) == QLatin1Char('x') || t.at(1) == QLatin1Char('X'))) {
        QString digits = t.mid(2);
        // Leading zeros do not count against the 32 bits.
        while (digits.size() > 1 && digits.at(0) == QLatin1Char('0')) digits.remove(0, 1);
        // Once the leading zeros are gone, more than eight digits cannot fit in 32 bits:
        // "0x000000FF" reads 255, and "0x100000000" is refused.
        if (digits.size() > 8) return std::nullopt;
        bool ok = false;
        const uint v = digits.toUInt(&ok, 16);
        if (!ok) return std::nullopt;
        // The digits are taken as raw 32 bits, so "0xFFFFFFFF" reads as -1.
        return qint32(v);
    }
    if (t.isEmpty()) return std::nullopt;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const QChar c = t.at(i);
        // A sign counts only as the first character and only with something after it: "-5" and
        // "+5" pass this check, while "-" and "5-" do not.
        const bool sign = i == 0 && (c == QLatin1Char('-') || c == QLatin1Char('+')) && t.size() > 1;
        if (!sign && (c < QLatin1Char('0') || c > QLatin1Char('9'))) return std::nullopt;
    }
    bool ok = false;
    const int v = t.toInt(&ok, 10);  // also refuses numbers beyond 32 bits
    if (!ok) return std::nullopt;
    return qint32(v);
}

std::optional<QString> IniFile::valueIn(const QString &text, const QString &section, const QString &key) {
    bool inSection = false;
    // Sections may repeat. Each header switches inSection, so a key under any section of that name
    // is found, and the first one in file order wins.
    for (const Line &l : splitLines(text)) {
        const QString &line = l.text;
        if (auto name = sectionName(line)) {
            inSection = sameName(*name, section);
            continue;
        }
        if (!inSection) continue;
        const auto k = entryKey(line);
        if (!k || !sameName(*k, key)) continue;
        // The value is everything after the first '=', so "a=b=c" gives "b=c".
        QString v = line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
        // Only a matching pair of quotes is removed: "\"x\"" gives x, while "\"x'" keeps both
        // quotes.
        if (v.size() >= 2 && (v.front() == QLatin1Char('"') || v.front() == QLatin1Char('\'')) &&
            v.back() == v.front())
            v = v.mid(1, v.size() - 2);
        // Longer values are cut to kMaxValueLength characters, and readString cuts its default the
        // same way.
        return v.left(kMaxValueLength);
    }
    return std::nullopt;
}

QString IniFile::withValue(const QString &text, const QString &section, const QString &key, const QString &value) {
    QList<Line> lines = splitLines(text);
    const QString nl = firstLineEnding(lines);
    // Giving the last line a break means appended lines start on a line of their own, and an entry
    // inserted after the last line always has a break to copy.
    if (!lines.isEmpty() && lines.last().end.isEmpty()) lines.last().end = nl;  // the final line break
    const QString entry = key + QLatin1Char('=') + value;
    auto join = [&] {
        QString out;
        for (const Line &l : lines) out += l.text + l.end;
        return out;
    };

    qsizetype sectionAt = -1, insertAt = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (auto name = sectionName(lines[i].text)) {
            // Only the first section with the name is edited, because the scan stops at the next
            // header after it.
            if (sectionAt >= 0) break;  // past our section
            if (sameName(*name, section)) {
                sectionAt = i;
                insertAt = i + 1;
            }
            continue;
        }
        if (sectionAt < 0) continue;
        const auto k = entryKey(lines[i].text);
        if (k && sameName(*k, key)) {
            lines[i].text = entry;  // the line keeps its own break
            return join();
        }
        // insertAt follows the last non-blank line of the section, comments included, so blank
        // lines before the next header stay below a new entry: "[A]\nx=1\n\n[B]" gains y=2 right
        // after x=1.
        if (!lines[i].text.trimmed().isEmpty()) insertAt = i + 1;
    }
    if (sectionAt < 0) {
        // A blank line is added to separate the new section from text that does not already end in
        // one. Empty text gives "[S]\nk=v\n".
        if (!lines.isEmpty() && !lines.last().text.trimmed().isEmpty()) lines.append({QString(), nl});
        lines.append({QLatin1Char('[') + section + QLatin1Char(']'), nl});
        lines.append({entry, nl});
    } else {
        // A new entry takes the break of the line it follows.
        lines.insert(insertAt, {entry, lines[insertAt - 1].end});
    }
    return join();
}

std::optional<QString> IniFile::readValue(const QString &section, const QString &key) const {
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // A file that cannot be opened counts the same as a missing key, so the caller's default
    // applies.
    return valueIn(decodeAnsi(f.readAll()), section, key);
}

QString IniFile::readString(const QString &section, const QString &key, const QString &dflt) const {
    return readValue(section, key).value_or(dflt.left(kMaxValueLength));
}

qint32 IniFile::readInteger(const QString &section, const QString &key, qint32 dflt) const {
    const auto v = readValue(section, key);
    if (!v) return dflt;
    // A value that is present but not a whole number also gives the default.
    return parseProfileInt(*v).value_or(dflt);
}

bool IniFile::readBool(const QString &section, const QString &key, bool dflt) const {
    // Any non-zero value reads true: "2" and "-1" give true, "0" gives false, and "yes" gives the
    // default.
    return readInteger(section, key, dflt ? 1 : 0) != 0;
}

bool IniFile::writeString(const QString &section, const QString &key, const QString &value, QString *error) {
    QString old;
    {
        QFile f(path_);
        // A missing file leaves old empty, so the first write creates the file with just this
        // section and key.
        if (f.exists() && f.open(QIODevice::ReadOnly)) old = decodeAnsi(f.readAll());
        else if (f.exists()) {
            // Rewriting a file we cannot read would throw away its other entries.
            if (error) *error = f.errorString();
            return false;
        }
    }
    QSaveFile out(path_);
    // Without the direct-write fallback, QSaveFile fails instead of writing over the file in place
    // when it cannot make its temporary file.
    out.setDirectWriteFallback(false);
    const QByteArray bytes = encodeAnsi(withValue(old, section, key, value));
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        if (error) *error = out.errorString();
        // Discards the temporary file, so the original file stays as it was.
        out.cancelWriting();
        return false;
    }
    return true;
}

bool IniFile::writeInteger(const QString &section, const QString &key, qint32 value, QString *error) {
    // The value is stored in decimal; readInteger also accepts the hex form.
    return writeString(section, key, QString::number(value), error);
}

bool IniFile::writeBool(const QString &section, const QString &key, bool value, QString *error) {
    return writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"), error);
}

}  // namespace zt
