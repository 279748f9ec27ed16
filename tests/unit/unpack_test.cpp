// A received archive unpacked as one step: all of its change files in place, or
// none, whatever is odd about it; only temporary names in between.
#include "core/ansicodec.h"
#include "sync/packedstream.h"
#include "sync/unpack.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

using namespace zt;

namespace {
// Only names matching this mask are change files for these tests. The "rep___8_" name in the first
// test does not match, so it counts as junk.
const QString kMask = QStringLiteral("rep___7_100_55_opp1_*.txt");
// Builds a name that fits kMask, with the stamp and the table name after "$$".
QString changeFile(const QString &stamp, const QString &table) {
    return QStringLiteral("rep___7_100_55_opp1_BUILD1_%1$$%2.txt").arg(stamp, table);
}

// One archive entry. nameEncoding lets a name be stored without the UTF-8 flag, and link marks the
// entry as a Unix symbolic link.
struct Entry {
    QByteArray name;
    QByteArray data;
    zip_flags_t nameEncoding = ZIP_FL_ENC_UTF_8;
    bool link = false;
};

// Writes a fresh archive at path. stored turns compression off, so each entry's bytes lie in the
// file exactly as given, which lets a test find and alter them. Returns false when libzip refuses
// the archive or an entry.
bool writeZip(const QString &path, const QList<Entry> &entries, bool stored = false) {
    int err = 0;
    zip_t *z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return false;
    for (const Entry &e : entries) {
        void *copy = malloc(size_t(e.data.size()) + 1);
        memcpy(copy, e.data.constData(), size_t(e.data.size()));
        zip_source_t *src = zip_source_buffer(z, copy, zip_uint64_t(e.data.size()), 1);
        const zip_int64_t i = zip_file_add(z, e.name.constData(), src, e.nameEncoding);
        if (i < 0) return false;
        if (stored) zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0);
        if (e.link)
            zip_file_set_external_attributes(z, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, zip_uint32_t(S_IFLNK | 0777) << 16);
    }
    return zip_close(z) == 0;
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Each test gets a new temporary folder and an empty work folder ending in "/", so work + name
// forms a path. It also gets an archive path that the test fills before unpacking.
struct Unpack : ::testing::Test {
    QTemporaryDir tmp;
    QString work, archive;
    UnpackTarget target;
    void SetUp() override {
        work = tmp.path() + "/work/";
        QDir().mkpath(work);
        archive = tmp.path() + "/PRIJEM_7_1.ztz";
        target.workFolder = work;
        target.changeFileMask = kMask;
        // art: 3 fields; dok: 2 fields; anything else is not received here
        target.fields = [](const QString &t) -> std::optional<int> {
            if (t == "art" || t == QString::fromUtf8("čaša")) return 3;
            if (t == "dok") return 2;
            return std::nullopt;
        };
    }
    // Hidden files are listed too, so no leftover slips past the emptiness checks. Names come back
    // sorted.
    QStringList workFiles() const { return QDir(work).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
};
}  // namespace

// Of the five entries, art and dok are placed. "tudja" fits the mask but has no field count, so it
// is dropped. readme.txt and the other site's name are the two junk entries.
TEST_F(Unpack, PlacesEveryChangeFileAndNothingElse) {
    const QString a = changeFile("20240101000000", "art"), d = changeFile("20240101000000", "dok");
    // a partial file of a killed earlier run under the final name is replaced
    {
        // This file sits under a's final name, so placing a must replace it rather than keep it.
        QFile old(work + a);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("1\tpol");
    }
    ASSERT_TRUE(writeZip(archive, {{a.toUtf8(), "1\tjedan\t0\n2\tdva\t0\n"},
                                   {d.toUtf8(), "5\t0\n"},
                                   {changeFile("20240101000000", "tudja").toUtf8(), "x\n"},
                                   {"readme.txt", "junk"},
                                   {"rep___8_100_55_opp1_BUILD1_20240101000000$$art.txt", "another site's\n"}}));
    const UnpackResult r = unpackZipArchive(archive, target);
    ASSERT_TRUE(r.ok()) << r.reason.toStdString();
    EXPECT_EQ(r.placed, (QStringList{a, d}));
    EXPECT_EQ(r.dropped, 1);
    EXPECT_EQ(r.junk.size(), 2);
    EXPECT_EQ(workFiles(), (QStringList{a, d}));
    EXPECT_EQ(readAll(work + a), "1\tjedan\t0\n2\tdva\t0\n");
}

// Each case pairs a good file with a bad one, or holds one bad file. The whole archive must be
// refused as content and the work folder left empty, good file included.
TEST_F(Unpack, AnOddArchiveLeavesNothingBehind) {
    const QString a = changeFile("20240101000000", "art"), b = changeFile("20240101000001", "art");
    const QByteArray good = "1\tjedan\t0\n";
    struct Case {
        const char *what;
        QList<Entry> entries;
        QString reason;  // part of the refusal
    };
    const QList<Case> cases = {
        {"a row too wide", {{a.toUtf8(), good}, {b.toUtf8(), "2\tdva\t0\tviše\n"}}, "red 1: 4 polja umesto 3"},
        {"a row too narrow", {{a.toUtf8(), good + "2\tdva\n"}}, "red 2: 2 polja umesto 3"},
        {"a last line cut", {{a.toUtf8(), good}, {b.toUtf8(), "2\tdva\t"}}, "poslednji red nije završen"},
        {"a folder part", {{a.toUtf8(), good}, {"sub/" + b.toUtf8(), good}}, "nedozvoljeno ime"},
        {"a way up", {{a.toUtf8(), good}, {"../" + b.toUtf8(), good}}, "nedozvoljeno ime"},
        {"a link", {{a.toUtf8(), good}, {b.toUtf8(), "/etc/passwd", ZIP_FL_ENC_UTF_8, true}}, "je veza"},
    };
    for (const Case &c : cases) {
        // The folder is emptied between cases so a file left by one case cannot hide another
        // case's result.
        QDir(work).removeRecursively();
        QDir().mkpath(work);
        ASSERT_TRUE(writeZip(archive, c.entries)) << c.what;
        const UnpackResult r = unpackZipArchive(archive, target);
        EXPECT_EQ(r.failure, UnpackFailure::Content) << c.what;
        EXPECT_TRUE(r.reason.contains(c.reason)) << c.what << ": " << r.reason.toStdString();
        EXPECT_TRUE(workFiles().isEmpty()) << c.what << ": " << workFiles().join(' ').toStdString();
    }

    // damaged bytes: a stored entry with one byte changed (its CRC no longer fits),
    // and the archive cut in half
    ASSERT_TRUE(writeZip(archive, {{a.toUtf8(), good}, {b.toUtf8(), "2\tdrugi red\t0\n"}}, true));
    QByteArray bytes = readAll(archive);
    const QByteArray whole = bytes;
    bytes[bytes.indexOf("drugi")] = 'D';
    for (const QByteArray &damaged : {bytes, whole.left(whole.size() / 2)}) {
        QFile f(archive);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(damaged);
        f.close();
        const UnpackResult r = unpackZipArchive(archive, target);
        EXPECT_EQ(r.failure, UnpackFailure::Content) << r.reason.toStdString();
        EXPECT_TRUE(workFiles().isEmpty()) << workFiles().join(' ').toStdString();
    }
}

TEST_F(Unpack, UnflaggedNamesAreReadInTheAnsiCodePage) {
    // as a writer on a cp1250 system stores them: no UTF-8 flag, the code page's bytes
    const QString name = changeFile("20240101000000", QString::fromUtf8("čaša"));
    // The name is written in code page bytes and flagged CP437. It reads back as "čaša", a table
    // with a field count, only if unflagged names are taken in this code page.
    ASSERT_EQ(ansiCodec().name(), "windows-1250");
    ASSERT_TRUE(writeZip(archive, {{encodeAnsi(name), "1\tjedan\t0\n", ZIP_FL_ENC_CP437}}));
    const UnpackResult r = unpackZipArchive(archive, target);
    ASSERT_TRUE(r.ok()) << r.reason.toStdString();
    EXPECT_EQ(r.placed, QStringList{name});
    EXPECT_EQ(readAll(work + name), "1\tjedan\t0\n");
}

TEST_F(Unpack, PackedStreamsTheSameWay) {
    const std::string a = changeFile("20240101000000", "art").toStdString();
    const std::string d = changeFile("20240101000001", "dok").toStdString();
    // The packed form must follow the same rules. Junk is reported, and a cut stream, a too-wide
    // dok row or a "../" name refuses everything.
    const std::string packed = packPacked({{a, "1\tjedan\t0\n"}, {"readme.txt", "junk"}, {d, "5\t0\n"}});
    // Each call overwrites the same file. The QFile closes when the lambda returns, so the bytes
    // are on disk before unpacking starts.
    auto write = [&](const std::string &bytes) {
        QFile f(tmp.path() + "/PRIJEM_7_1.zip");
        f.open(QIODevice::WriteOnly);
        f.write(bytes.data(), qint64(bytes.size()));
        return f.fileName();
    };
    UnpackResult r = unpackPackedArchive(write(packed), target);
    ASSERT_TRUE(r.ok()) << r.reason.toStdString();
    EXPECT_EQ(workFiles(), (QStringList{QString::fromStdString(a), QString::fromStdString(d)}));
    EXPECT_EQ(r.junk, QStringList{"readme.txt"});

    QDir(work).removeRecursively();
    QDir().mkpath(work);
    // Dropping the last five bytes leaves the stream incomplete.
    for (const std::string &bad : {packed.substr(0, packed.size() - 5),
                                   packPacked({{a, "1\tjedan\t0\n"}, {d, "5\t0\t9\n"}}),
                                   packPacked({{a, "1\tjedan\t0\n"}, {"../" + d, "5\t0\n"}})}) {
        r = unpackPackedArchive(write(bad), target);
        EXPECT_EQ(r.failure, UnpackFailure::Content);
        EXPECT_TRUE(workFiles().isEmpty()) << r.reason.toStdString() << ": " << workFiles().join(' ').toStdString();
    }
}

// target.fault is called at named points, and throwing Killed there ends the run the way a kill
// would. Whatever is left must carry kUnpackTempPrefix, except a, which the check allows under its
// final name.
TEST_F(Unpack, AKillLeavesOnlyTemporaryNamesWhichTheNextRunRemoves) {
    const QString a = changeFile("20240101000000", "art"), b = changeFile("20240101000001", "art");
    ASSERT_TRUE(writeZip(archive, {{a.toUtf8(), "1\tjedan\t0\n"}, {b.toUtf8(), "2\tdva\t0\n"}}));
    struct Killed {};
    for (const char *point : {"entry", "renaming"}) {
        QDir(work).removeRecursively();
        QDir().mkpath(work);
        target.fault = [point](const char *at) {
            if (QByteArray(at) == point) throw Killed{};
        };
        EXPECT_THROW(unpackZipArchive(archive, target), Killed) << point;
        const QStringList left = workFiles();
        for (const QString &f : left)
            EXPECT_TRUE(f.startsWith(kUnpackTempPrefix) || f == a) << point << ": " << f.toStdString();
        // Each kill point leaves at least one temporary file for removeUnpackLeftovers to remove.
        EXPECT_GE(removeUnpackLeftovers(work), 1) << point;
        // With the hook cleared, the next run must place both files with their full contents.
        target.fault = nullptr;
        const UnpackResult r = unpackZipArchive(archive, target);
        ASSERT_TRUE(r.ok()) << r.reason.toStdString();
        EXPECT_EQ(workFiles(), (QStringList{a, b})) << point;
        EXPECT_EQ(readAll(work + b), "2\tdva\t0\n");
    }
}
