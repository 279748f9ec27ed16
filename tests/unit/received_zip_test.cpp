// Zip archives from the server: bare names only, existing files kept, links and
// folders refused, the size bounded.
#include "sync/received.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

using namespace zt;

namespace {
// Adds one entry. With link set, the Unix mode in the upper 16 bits of the external attributes
// marks the entry as a symbolic link whose data is the target path.
void addEntry(zip_t *z, const char *name, const QByteArray &data, bool link = false) {
    // libzip keeps the buffer until zip_close: copy into memory it frees itself
    void *copy = malloc(size_t(data.size()) + 1);
    memcpy(copy, data.constData(), size_t(data.size()));
    zip_source_t *src = zip_source_buffer(z, copy, zip_uint64_t(data.size()), 1);
    const zip_int64_t i = zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0);
    if (link)
        zip_file_set_external_attributes(z, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, zip_uint32_t(S_IFLNK | 0777) << 16);
}

// A missing file reads as "<missing>", so it never compares equal to expected content, not even
// empty content.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
}  // namespace

TEST(ReceivedZip, ExtractsBareNamesAndKeepsExistingFiles) {
    QTemporaryDir tmp;
    const QString dest = tmp.path() + "/work/";
    QDir().mkpath(dest);
    const QString archive = tmp.path() + "/in.ztz";
    int err = 0;
    zip_t *z = zip_open(QFile::encodeName(archive).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_TRUE(z);
    // Of these six entries only the first may be written. The second's name already exists in
    // dest, and the rest are a way up, a folder part, a dot name and a link.
    addEntry(z, "rep___a$$art.txt", "new rows\n");
    addEntry(z, "rep___b$$dok.txt", "from the archive\n");
    addEntry(z, "../escape.txt", "x");
    addEntry(z, "sub/inner.txt", "x");
    addEntry(z, ".profile", "x");
    addEntry(z, "link.txt", "/etc/passwd", true);
    ASSERT_EQ(zip_close(z), 0);
    {
        QFile existing(dest + "rep___b$$dok.txt");
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("waiting here\n");
    }

    QStringList log;
    const ZipExtract r = extractZip(archive, dest, [&](const QString &l) { log << l; });
    EXPECT_EQ(r.extracted, 1);
    EXPECT_TRUE(r.error.isEmpty());
    EXPECT_EQ(readAll(dest + "rep___a$$art.txt"), "new rows\n");
    EXPECT_EQ(readAll(dest + "rep___b$$dok.txt"), "waiting here\n");
    EXPECT_FALSE(QFile::exists(tmp.path() + "/escape.txt"));
    EXPECT_FALSE(QFile::exists(dest + "sub"));
    EXPECT_FALSE(QFile::exists(dest + ".profile"));
    EXPECT_FALSE(QFileInfo(dest + "link.txt").exists() || QFileInfo(dest + "link.txt").isSymLink());
    // Joining the log into the failure message shows every logged line when the count is off.
    EXPECT_EQ(log.size(), 4) << log.join("\n").toStdString();

    // an archive that unpacks past the bound stops there and leaves no part file
    QTemporaryDir other;
    // A nullptr log is accepted here, and the fourth argument sets the bound that this archive
    // goes past.
    const ZipExtract big = extractZip(archive, other.path() + "/", nullptr, 4);
    EXPECT_FALSE(big.error.isEmpty());
    EXPECT_EQ(big.extracted, 0);
    EXPECT_FALSE(QFile::exists(other.path() + "/rep___a$$art.txt"));

    // not a zip at all: nothing extracted, the reason given
    QFile junk(tmp.path() + "/junk.ztz");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a zip");
    junk.close();
    // A file that is not a zip must come back as an error message and a zero count rather than as
    // an exception.
    const ZipExtract bad = extractZip(junk.fileName(), dest, nullptr);
    EXPECT_EQ(bad.extracted, 0);
    EXPECT_FALSE(bad.error.isEmpty());
}
