// The packed-stream reader: good input, and every way the input can be damaged.
#include "sync/packedstream.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

using namespace zt;

namespace {

struct Entry {
    std::string name, data;
};

// Records entries in memory and checks that the reader keeps to the declared size.
struct MemorySink : PackedSink {
    // One Entry for each begin, in order, with the data each write delivered.
    std::vector<Entry> entries;
    std::vector<std::string> refusedNames;
    // The size declared by the latest begin. Each write checks its entry against it.
    std::uint32_t declared = 0;
    // Every entry is accepted.
    bool begin(const std::string &name, std::uint32_t size) override {
        entries.push_back({name, {}});
        declared = size;
        return true;
    }
    bool write(const unsigned char *d, std::size_t n) override {
        entries.back().data.append(reinterpret_cast<const char *>(d), n);
        // The sink fails the test as soon as the reader delivers more bytes than the entry
        // declared.
        EXPECT_LE(entries.back().data.size(), declared);
        return true;
    }
    void end() override {}
    // Only the name is kept, and only for entries the reader would not write.
    void refused(const std::string &name, const char *) override { refusedNames.push_back(name); }
};

// The value as 4 little-endian bytes. A negative value goes in as two's complement, so -1 becomes
// four 0xFF bytes.
std::string le32(std::int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

// A zlib stream, with header and check value, at level 6. compressBound gives room for the worst
// case, and the string is then cut to the real length.
std::string zlibOf(const std::string &data) {
    uLongf len = compressBound(data.size());
    std::string z(len, '\0');
    compress2(reinterpret_cast<Bytef *>(&z[0]), &len, reinterpret_cast<const Bytef *>(data.data()), data.size(), 6);
    z.resize(len);
    return z;
}

// One entry written by hand: name, declared size and the stream as given.
std::string rawEntry(const std::string &name, std::int32_t size, const std::string &stream) {
    // An entry is the 4-byte name length, the name, the 4-byte declared size, and the compressed
    // stream. A whole input is a 4-byte entry count followed by the entries.
    return le32(static_cast<std::int32_t>(name.size())) + name + le32(size) + stream;
}

PackedResult unpack(const std::string &bytes, MemorySink &sink) {
    return unpackPackedMemory(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), sink);
}

// The eight-byte stream the writer uses for an empty entry. The round-trip test below checks that
// length.
const std::string kEmptyStream("\x78\x9C\x03\x00\x00\x00\x00\x01", 8);

// n fields of "rep" plus (i * 7919 mod 1000) and a TAB, so i = 1 gives "rep919\t". Fields repeat
// often enough to compress well.
std::string sampleData(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "rep" + std::to_string(i * 7919 % 1000) + "\t";
    return s;
}

// A missing file reads as "<missing>", so it can never equal the content a test expects.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

// A zero-size first entry must replace an older, longer file with an empty one rather than leave
// the old bytes. The second entry is large enough to span many input and output chunks.
TEST(PackedStream, TwoEntriesFirstEmptyIntoFolder) {
    QTemporaryDir dir;
    const std::string big = sampleData(20000);  // several input and output chunks
    const std::string bytes = le32(2) + rawEntry("rep___7_a.txt", 0, kEmptyStream) +
                              rawEntry("rep___7_b.txt", static_cast<std::int32_t>(big.size()), zlibOf(big));
    QFile old(dir.path() + "/rep___7_a.txt");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("older and longer content");
    old.close();
    const QString packed = dir.path() + "/in.zip";
    QFile f(packed);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    f.close();

    bool opened = false;
    // No callback is given for refused names. opened reports whether the input file could be
    // opened.
    const PackedResult r = unpackPackedFile(packed.toStdString(), dir.path().toStdString(), {}, &opened);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(r.damaged) << r.damage;
    // The empty entry counts as written.
    EXPECT_EQ(r.written, 2);
    EXPECT_TRUE(QFile::exists(dir.path() + "/rep___7_a.txt"));
    EXPECT_EQ(QFileInfo(dir.path() + "/rep___7_a.txt").size(), 0);
    EXPECT_EQ(readAll(dir.path() + "/rep___7_b.txt").toStdString(), big);
    EXPECT_TRUE(QFile::exists(packed));  // the packed stream itself stays

    unpackPackedFile((dir.path() + "/missing.zip").toStdString(), dir.path().toStdString(), {}, &opened);
    EXPECT_FALSE(opened);
}

TEST(PackedStream, WriterRoundTripAndEmptyStreamIsEightBytes) {
    const std::vector<std::pair<std::string, std::string>> in = {{"e.txt", ""}, {"x.txt", sampleData(50)}};
    const std::string bytes = packPacked(in);
    // The empty entry's stream is 8 bytes: the second entry's name length follows it.
    EXPECT_EQ(bytes.substr(4 + 4 + 5 + 4 + 8, 4), le32(5));
    MemorySink sink;
    const PackedResult r = unpack(bytes, sink);
    EXPECT_FALSE(r.damaged);
    ASSERT_EQ(sink.entries.size(), 2u);
    EXPECT_EQ(sink.entries[0].data, "");
    EXPECT_EQ(sink.entries[1].data, in[1].second);
}

TEST(PackedStream, TruncatedAtEveryByteKeepsWhatWasWhole) {
    const std::vector<std::pair<std::string, std::string>> in = {
        {"a.txt", sampleData(300)}, {"b.txt", ""}, {"c.txt", sampleData(40)}};
    const std::string bytes = packPacked(in);
    // Every cut from 0 bytes up to one short of the whole is damaged. Entries may only begin in
    // order, with the right names, and each may hold only a start of its true data.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
        MemorySink sink;
        const PackedResult r = unpack(bytes.substr(0, len), sink);
        ASSERT_TRUE(r.damaged) << len;
        ASSERT_LE(sink.entries.size(), in.size());
        for (std::size_t i = 0; i < sink.entries.size(); ++i) {
            EXPECT_EQ(sink.entries[i].name, in[i].first);
            // Whatever was written is the true data or the start of it.
            EXPECT_EQ(in[i].second.compare(0, sink.entries[i].data.size(), sink.entries[i].data), 0) << len;
        }
    }
    MemorySink whole;
    // The uncut bytes read without damage, all three entries included.
    EXPECT_FALSE(unpack(bytes, whole).damaged);
    EXPECT_EQ(whole.entries.size(), 3u);
}

TEST(PackedStream, DamagedHeaders) {
    const std::string good = rawEntry("g.txt", 5, zlibOf("hello"));
    // Cases: a count above the real entries reads those and then reports damage. A count of zero
    // or a negative count reads nothing and is not damage. An impossible name length, a negative
    // size or a size cut short stops at the entry before it. An empty stream cut short still
    // begins its entry.
    struct Case {
        const char *what;
        std::string bytes;
        std::size_t written;
        bool damaged;
    } cases[] = {
        {"count larger than the entries", le32(5) + good + good, 2, true},
        {"count zero", le32(0) + good, 0, false},
        {"count negative", le32(-3) + good, 0, false},
        {"no count at all", "", 0, true},
        {"huge name length", le32(2) + good + le32(0x7FFFFFFF) + "abc", 1, true},
        {"negative name length", le32(2) + good + le32(-1) + "abc", 1, true},
        {"negative size", le32(2) + good + le32(1) + "x" + le32(-5) + zlibOf("hello"), 1, true},
        {"size past the end", le32(1) + le32(1) + "x" + "\x05\x00", 0, true},
        {"empty stream cut short", le32(1) + rawEntry("e.txt", 0, kEmptyStream.substr(0, 5)), 1, true},
    };
    for (const auto &c : cases) {
        MemorySink sink;
        const PackedResult r = unpack(c.bytes, sink);
        EXPECT_EQ(sink.entries.size(), c.written) << c.what;
        EXPECT_EQ(r.damaged, c.damaged) << c.what;
    }
}

TEST(PackedStream, DamagedStreams) {
    const std::string data = sampleData(500);
    std::string corrupt = zlibOf(data);
    // Twenty bytes inside the compressed data are flipped. The damaged entry must not pass, and
    // the entry after it is never begun.
    for (std::size_t i = 10; i < 30; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
    std::string badCheck = zlibOf(data);
    // The last byte of a zlib stream belongs to its Adler-32 check value, so only the check fails
    // here.
    badCheck.back() = static_cast<char>(badCheck.back() ^ 1);
    const std::string next = rawEntry("next.txt", 2, zlibOf("ok"));
    const auto size = static_cast<std::int32_t>(data.size());
    struct Case {
        const char *what;
        std::string bytes;
        std::size_t entries;     // entries begun
        std::size_t firstSize;   // bytes of the first entry written at most
    } cases[] = {
        {"corrupt deflate data", le32(2) + rawEntry("a.txt", size, corrupt) + next, 1, data.size()},
        {"wrong check value", le32(2) + rawEntry("a.txt", size, badCheck) + next, 1, data.size()},
        {"more data than declared", le32(2) + rawEntry("a.txt", 100, zlibOf(data)) + next, 1, 100},
        {"not zlib at all", le32(2) + rawEntry("a.txt", 5, "garbage!") + next, 1, 0},
    };
    for (const auto &c : cases) {
        MemorySink sink;
        const PackedResult r = unpack(c.bytes, sink);
        EXPECT_TRUE(r.damaged) << c.what;
        ASSERT_EQ(sink.entries.size(), c.entries) << c.what;
        // At most the declared size or the true data is written, and only as a start of the true
        // data. A non-zlib stream writes nothing.
        EXPECT_LE(sink.entries[0].data.size(), c.firstSize) << c.what;
        EXPECT_EQ(data.compare(0, sink.entries[0].data.size(), sink.entries[0].data), 0) << c.what;
    }
    // Less data than declared: that entry is short, the next one still follows.
    MemorySink sink;
    // The declared size is 10 bytes more than the data. The entry is just short, this is not
    // damage, and the next entry is still read.
    const PackedResult r = unpack(le32(2) + rawEntry("a.txt", size + 10, zlibOf(data)) + next, sink);
    EXPECT_FALSE(r.damaged);
    ASSERT_EQ(sink.entries.size(), 2u);
    EXPECT_EQ(sink.entries[0].data, data);
    EXPECT_EQ(sink.entries[1].data, "ok");
}

TEST(PackedStream, UnsafeNamesAreSkippedAndPassedOver) {
    QTemporaryDir dir;
    const QString dest = dir.path() + "/work";
    QDir().mkpath(dest);
    // A link planted under an entry's name is not followed.
    ASSERT_EQ(::symlink((dir.path() + "/victim.txt").toLocal8Bit().constData(),
                        (dest + "/planted.txt").toLocal8Bit().constData()),
              0);
    const std::string five = zlibOf("hello");
    std::string bytes;
    int count = 0;
    // Ten entries of 5 bytes each, with names including parent and sub paths, a backslash, an
    // empty name, an inner NUL, dot names, a 5000-byte name and the planted link. Eight are
    // refused and logged, and good.txt is written.
    for (const std::string &name : {std::string("../evil.txt"), std::string("sub/x.txt"), std::string("a\\b.txt"),
                                    std::string(), std::string("x\0y", 3), std::string(".."), std::string("."),
                                    std::string(5000, 'n'), std::string("planted.txt"), std::string("good.txt")}) {
        bytes += rawEntry(name, 5, five);
        ++count;
    }
    bytes = le32(count) + bytes;
    const QString packed = dir.path() + "/in.zip";
    QFile f(packed);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    f.close();
    std::vector<std::string> logged;
    const PackedResult r = unpackPackedFile(packed.toStdString(), dest.toStdString(),
                                            [&logged](const std::string &n) { logged.push_back(n); });
    EXPECT_FALSE(r.damaged) << r.damage;
    EXPECT_EQ(r.refused, 8);
    EXPECT_EQ(logged.size(), 8u);
    EXPECT_EQ(logged[0], "../evil.txt");
    // The fifth logged name is the NUL case, so the names are logged in input order.
    EXPECT_EQ(logged[4], "x?y");  // control bytes never reach the log
    EXPECT_EQ(readAll(dest + "/good.txt"), "hello");
    EXPECT_FALSE(QFile::exists(dir.path() + "/evil.txt"));
    // The link's target was never created.
    EXPECT_FALSE(QFile::exists(dir.path() + "/victim.txt"));
    // Only good.txt and the planted link itself are left in the target folder.
    EXPECT_EQ(QDir(dest).entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 2);  // good + planted
}
