// Single-byte Windows code pages, written out so that the result never depends on
// the locale or the iconv tables of the machine. Bytes 0x00-0x7F are ASCII in all of
// them; each table below gives the code points of 0x80-0xFF. A byte the code page
// leaves undefined is listed as the code point of the same value, which keeps
// decode/encode lossless for every byte.
#include "core/ansicodec.h"

#include "core/buildconfig.h"

#include <QtGlobal>
#include <algorithm>
#include <array>
#include <atomic>

namespace zt {

namespace {

const char16_t kWindows1250[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

const char16_t kWindows1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

const char16_t kWindows1252[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// number is the page number that findCodePage matches; high points at the page's 128 code points
// for bytes 0x80-0xFF.
struct CodePage {
    int number;
    const char16_t *high;
};

// This order fixes each page's index in the constructor's reverse tables and the order of
// knownNames().
const CodePage kCodePages[] = {{1250, kWindows1250}, {1251, kWindows1251}, {1252, kWindows1252}};

// Accepts "windows-1250", "cp1250" and "1250", in any letter case.
const CodePage *findCodePage(const QString &name) {
    // ' CP1251 ' works because the name is trimmed and lower-cased. 'windows-' is tried before
    // 'windows', so 'Windows-1252' becomes '1252' and then 1252.
    QString n = name.trimmed().toLower();
    for (const char *prefix : {"windows-", "windows", "cp"}) {
        if (n.startsWith(QLatin1String(prefix))) {
            n = n.mid(int(qstrlen(prefix)));
            break;
        }
    }
    bool ok = false;
    const int number = n.toInt(&ok, 10);
    // A remainder that is not a decimal number, or a number not in kCodePages, gives nullptr.
    if (!ok) return nullptr;
    for (const CodePage &cp : kCodePages)
        if (cp.number == number) return &cp;
    return nullptr;
}

}  // namespace

// Sorted so that encode() can look up a code point by binary search.
struct AnsiCodec::Reverse {
    // (code point, byte) of 0x80-0xFF, sorted by code point.
    std::array<std::pair<char16_t, unsigned char>, 128> entries;
};

// An unknown name gives nullopt, never a default page.
std::optional<AnsiCodec> AnsiCodec::forName(const QString &name) {
    const CodePage *cp = findCodePage(name);
    if (!cp) return std::nullopt;
    return AnsiCodec(cp->number, cp->high);
}

QStringList AnsiCodec::knownNames() {
    QStringList names;
    for (const CodePage &cp : kCodePages) names << QStringLiteral("windows-%1").arg(cp.number);
    return names;
}

// A function-local static is initialised once, even with several threads, so every codec for a
// page shares the same reverse table.
AnsiCodec::AnsiCodec(int number, const char16_t *high) : number_(number), high_(high) {
    // One reverse table per code page, built once and shared by every copy.
    static std::array<Reverse, std::size(kCodePages)> reverses = [] {
        std::array<Reverse, std::size(kCodePages)> all{};
        for (size_t p = 0; p < std::size(kCodePages); ++p) {
            // Each entry pairs a code point with its byte 0x80 + i. Pair order sorts by code point
            // first, then by byte.
            for (int i = 0; i < 128; ++i) all[p].entries[i] = {kCodePages[p].high[i], (unsigned char)(0x80 + i)};
            std::sort(all[p].entries.begin(), all[p].entries.end());
        }
        return all;
    }();
    // reverse_ is found by matching the table pointer against kCodePages.
    for (size_t p = 0; p < std::size(kCodePages); ++p)
        if (kCodePages[p].high == high) reverse_ = &reverses[p];
}

QString AnsiCodec::name() const { return QStringLiteral("windows-%1").arg(number_); }

QString AnsiCodec::decode(const QByteArray &bytes) const {
    // One QChar per byte, so the output is exactly as long as the input.
    QString out(bytes.size(), Qt::Uninitialized);
    QChar *d = out.data();
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *d++ = QChar(b < 0x80 ? char16_t(b) : high_[b - 0x80]);
    }
    return out;
}

QByteArray AnsiCodec::encode(const QString &text) const {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        // Code units below 0x80 are the same byte in every page.
        if (u < 0x80) {
            out.append(char(u));
            continue;
        }
        const auto &e = reverse_->entries;
        // Searching with byte 0 finds the first entry for the code point, which is its lowest
        // byte.
        auto it = std::lower_bound(e.begin(), e.end(), std::make_pair(u, (unsigned char)0));
        if (it != e.end() && it->first == u) {
            out.append(char(it->second));
        } else {
            // Not in the code page: one '?' per character, as the system converter does.
            if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
            out.append('?');
        }
    }
    return out;
}

const AnsiCodec &ansiCodec() {
    // windows-1250 is used whenever the configured name is unknown.
    static const AnsiCodec fallback = *AnsiCodec::forName(QStringLiteral("windows-1250"));
    // The deployment value may change after start (tests, a late config load): keep
    // the last resolution and redo it only when the name differs.
    thread_local QString lastName;
    thread_local std::optional<AnsiCodec> last;
    const QString &name = buildConfig().ansiCodepage;
    // The lookup is redone only when the configured name changes. Each thread keeps its own cache.
    if (!last || name != lastName) {
        lastName = name;
        last = AnsiCodec::forName(name);
        if (!last) {
            // The warning is shared by every thread, so it appears at most once per process.
            static std::atomic<bool> warned{false};
            if (!warned.exchange(true))
                qWarning("ztreplication.conf: unknown ansi_codepage \"%s\" (known: %s); using windows-1250",
                         qPrintable(name), qPrintable(AnsiCodec::knownNames().join(QStringLiteral(", "))));
            // lastName keeps the unknown name, so later calls reuse the fallback without warning
            // or looking it up again.
            last = fallback;
        }
    }
    // The reference points at this thread's cache, whose value changes when a later call sees a
    // different name.
    return *last;
}

// Both go through the deployment's configured page, with windows-1250 used when that name is
// unknown.
QString decodeAnsi(const QByteArray &bytes) { return ansiCodec().decode(bytes); }
QByteArray encodeAnsi(const QString &text) { return ansiCodec().encode(text); }

}  // namespace zt
