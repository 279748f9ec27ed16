/*
 * Unpacks a received zip archive or packed stream into the work folder as a single step. Both
 * entry points send every entry through one Placement, which judges the name, streams the bytes
 * into a temporary file while a ChangeFileCheck validates them, and on end() checks the declared
 * size, syncs and closes. commit() renames the temporaries into place only after every entry has
 * ended cleanly; any failure leads to discard() instead. Placement and its caller share one
 * UnpackResult, and the first failure recorded there is the one reported. The zip path judges all
 * names before writing anything, while the packed path judges each entry as the stream delivers
 * it.
 */
#include "sync/unpack.h"

#include "sync/apply_sql.h"
#include "sync/changecheck.h"
#include "sync/folders.h"
#include "sync/packedstream.h"
#include "sync/received.h"
#include "sync/zipentry.h"

#include <QFile>
#include <QSet>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace zt {

namespace {

QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// Change files written under temporary names and renamed into place together.
// Files are removed on the failure paths by name, never by a destructor: an
// exception that stands for a kill leaves what a kill would leave.
class Placement {
public:
    // Keeps references only, so the target and the result must outlive the placement; every
    // failure and the junk, dropped and placed lists land in that result.
    Placement(const UnpackTarget &t, UnpackResult &r) : t_(t), r_(r) {}

    bool failed() const { return !r_.ok(); }
    // Only the first failure is kept, so the reason names the cause and not a follow-up error. It
    // always returns false, which lets callers write return fail(...).
    bool fail(UnpackFailure kind, const QString &reason) {
        if (r_.ok()) {
            r_.failure = kind;
            r_.reason = reason;
        }
        return false;
    }

    enum class Kind { Write, Skip, Refuse };
    // What becomes of entry `name`: written (its table and field count set),
    // passed over (junk, or a table this site does not receive), or refused with
    // the whole archive.
    Kind classify(const QString &name, QString &table, int &fields) {
        const QString problem = receivedNameProblem(name);
        if (!problem.isEmpty()) {
            fail(UnpackFailure::Content,
                 QStringLiteral("unos %1 ima nedozvoljeno ime (%2)").arg(printableName(name), problem));
            return Kind::Refuse;
        }
        // A second entry of the same name refuses the whole archive, so commit never renames two
        // temporaries onto one target.
        if (names_.contains(name)) {
            fail(UnpackFailure::Content, QStringLiteral("unos %1 se ponavlja").arg(name));
            return Kind::Refuse;
        }
        // The name is recorded before the skip checks, so a repeat of a skipped junk name is
        // refused as well.
        names_.insert(name);
        table = apply::tableOfChangeFile(name);
        if (table.isEmpty() || !maskMatches(t_.changeFileMask, name)) {
            r_.junk << name;
            return Kind::Skip;
        }
        // A target with no fields callback treats every table as not received, so each such file
        // only raises dropped.
        const std::optional<int> f = t_.fields ? t_.fields(table) : std::nullopt;
        if (!f) {
            ++r_.dropped;
            return Kind::Skip;
        }
        fields = *f;
        return Kind::Write;
    }

    // A new entry; `declared` its size when the archive states one to hold it to.
    bool begin(const QString &name, const QString &table, int fields, std::optional<quint64> declared = {}) {
        // The temporary lies in the work folder itself and carries kUnpackTempPrefix, so commit
        // renames within one directory and removeUnpackLeftovers finds it after a kill. mkostemp
        // replaces the six X characters in place.
        QByteArray tmpl = QFile::encodeName(t_.workFolder + kUnpackTempPrefix + QStringLiteral("XXXXXX"));
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return writeFailure(errno, name);
        // The path is recorded as soon as the file exists, so discard unlinks it even when no byte
        // was written.
        temps_ << tmpl;
        cur_ = std::make_unique<Current>(Current{name, table, tmpl, fd, ChangeFileCheck(fields), 0, declared});
        return true;
    }

    bool write(const char *data, std::size_t n) {
        Current &c = *cur_;
        // The check sees the bytes before they are written, so a bad line stops the entry before
        // it reaches disk.
        if (!c.check.feed(data, n))
            return fail(UnpackFailure::Content, QStringLiteral("fajl %1 (tabela %2), %3")
                                                    .arg(c.name, c.table, QString::fromStdString(c.check.error())));
        // total_ runs over all entries of the archive and counts bytes actually produced. It holds
        // even when the declared sizes were small or missing.
        total_ += n;
        if (total_ > quint64(kMaxZipTotal))
            return fail(UnpackFailure::Content,
                        QStringLiteral("arhiva se raspakuje u više od %1 bajtova").arg(kMaxZipTotal));
        // Taken before bytes grows, so the "entry" fault fires once per entry, right after its
        // first bytes are on disk.
        const bool first = c.bytes == 0;
        // The loop covers short writes and retries EINTR. A zero return is reported as ENOSPC,
        // that is, as a full disk.
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(c.fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return writeFailure(w < 0 ? errno : ENOSPC, c.name);
            done += std::size_t(w);
        }
        c.bytes += n;
        if (first && t_.fault) t_.fault("entry");
        return true;
    }

    // The entry is complete: its last line, its size, on disk.
    bool end() {
        // end takes ownership of the open entry, so a later discard does not close its fd again.
        // Callers also use end after a failure: the checks are then skipped, the fd is still
        // closed, and the temporary stays in temps_ for discard.
        std::unique_ptr<Current> c = std::move(cur_);
        if (!c) return !failed();
        bool ok = !failed();
        if (ok && !c->check.finish())
            ok = fail(UnpackFailure::Content, QStringLiteral("fajl %1 (tabela %2), %3")
                                                  .arg(c->name, c->table, QString::fromStdString(c->check.error())));
        // Any difference from the declared size fails the entry. For example, 60 bytes written
        // against 100 declared refuses the archive.
        if (ok && c->declared && *c->declared != c->bytes)
            ok = fail(UnpackFailure::Content,
                      QStringLiteral("unos %1 je kraći od najavljenog (%2 od %3 bajtova)")
                          .arg(c->name).arg(c->bytes).arg(*c->declared));
        // fsync runs before close, so the bytes are durable before commit renames the file over
        // its final name.
        if (ok && ::fsync(c->fd) != 0) ok = writeFailure(errno, c->name);
        // close always runs; its error counts only when nothing had failed before.
        if (::close(c->fd) != 0 && ok) ok = writeFailure(errno, c->name);
        if (ok) done_.append({c->name, c->temp});
        return ok;
    }

    // Every entry into place at once; on failure none of this archive stays.
    bool commit() {
        // Renames follow the order in which entries ended. On the first rename that fails, the
        // targets renamed so far are unlinked and the rest are discarded, so no file of the
        // archive stays.
        QList<QByteArray> renamed;
        for (const Done &d : done_) {
            const QByteArray target = QFile::encodeName(t_.workFolder + d.name);
            if (::rename(d.temp.constData(), target.constData()) != 0) {
                const int e = errno;
                for (const QByteArray &r : renamed) ::unlink(r.constData());
                discard();
                return fail(UnpackFailure::Local, QStringLiteral("fajl %1 ne može da se postavi u folder %2 (%3)")
                                                      .arg(d.name, t_.workFolder, errnoText(e)));
            }
            renamed << target;
            // A renamed path leaves temps_, so a later discard does not unlink a name that no
            // longer exists.
            temps_.removeAll(d.temp);
            // Fires once, after the first rename, when one file is placed and the rest are still
            // temporary.
            if (renamed.size() == 1 && t_.fault) t_.fault("renaming");
        }
        // Makes the renames durable; its outcome does not change the result.
        syncFolder();
        // placed is filled only once every rename has succeeded.
        for (const Done &d : done_) r_.placed << d.name;
        return true;
    }

    // Removes every temporary file of this archive.
    void discard() {
        // Closes the fd of an entry that was begun but never ended.
        if (cur_) ::close(cur_->fd);
        cur_.reset();
        for (const QByteArray &t : temps_) ::unlink(t.constData());
        temps_.clear();
        done_.clear();
    }

private:
    // bytes counts what was written to this entry; declared, when present, is what end holds it
    // to.
    struct Current {
        QString name, table;
        QByteArray temp;
        int fd;
        ChangeFileCheck check;
        quint64 bytes;
        std::optional<quint64> declared;
    };
    struct Done {
        QString name;
        QByteArray temp;
    };

    // ENOSPC and EDQUOT become DiskFull; every other error becomes Local.
    bool writeFailure(int e, const QString &name) {
        if (e == ENOSPC || e == EDQUOT)
            return fail(UnpackFailure::DiskFull,
                        QStringLiteral("disk je pun, nema mesta u folderu %1 (fajl %2)").arg(t_.workFolder, name));
        return fail(UnpackFailure::Local,
                    QStringLiteral("fajl %1 ne može da se upiše u folder %2 (%3)").arg(name, t_.workFolder, errnoText(e)));
    }
    void syncFolder() {
        const int fd = ::open(QFile::encodeName(t_.workFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        ::fsync(fd);
        ::close(fd);
    }

    const UnpackTarget &t_;
    UnpackResult &r_;
    // Every name judged in this archive, including the skipped ones.
    QSet<QString> names_;
    // Temporary paths not yet renamed into place; discard unlinks these.
    QList<QByteArray> temps_;
    // Entries that ended cleanly, in order, waiting for commit.
    QList<Done> done_;
    std::unique_ptr<Current> cur_;
    quint64 total_ = 0;
};

// zip_discard closes the read-only archive without writing anything back.
struct ZipDiscard {
    void operator()(zip_t *z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t *f) const { zip_fclose(f); }
};

QString zipErrorText(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&e));
    zip_error_fini(&e);
    return text;
}

// Entry `index` (planned to be written) through the placement.
bool copyEntry(zip_t *z, zip_uint64_t index, const QString &name, const QString &table, int fields, Placement &p) {
    // The entry is opened before begin, so an entry that cannot be read leaves no temporary file.
    std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(z, index, 0));
    if (!in)
        return p.fail(UnpackFailure::Content, QStringLiteral("unos %1 ne može da se pročita (%2)")
                                                  .arg(name, QString::fromUtf8(zip_strerror(z))));
    if (!p.begin(name, table, fields)) return false;
    char buf[65536];
    for (;;) {
        const zip_int64_t got = zip_fread(in.get(), buf, sizeof buf);
        if (got == 0) break;
        if (got < 0) {
            p.fail(UnpackFailure::Content, QStringLiteral("unos %1 je oštećen (%2)")
                                               .arg(name, QString::fromUtf8(zip_file_strerror(in.get()))));
            // end after a failure only closes the temporary's fd, because the result has already
            // failed.
            p.end();
            return false;
        }
        if (!p.write(buf, std::size_t(got))) {
            p.end();
            return false;
        }
    }
    return p.end();
}

// The entries of a packed stream, through the placement.
class PackedPlacement : public PackedSink {
public:
    explicit PackedPlacement(Placement &p) : p_(p) {}
    // Returns false both for skipped names and after any failure, so once the archive has failed,
    // every later entry is refused at once.
    bool begin(const std::string &raw, std::uint32_t size) override {
        if (p_.failed()) return false;
        const QString name = QString::fromUtf8(raw.data(), qsizetype(raw.size()));
        QString table;
        int fields = 0;
        if (p_.classify(name, table, fields) != Placement::Kind::Write) return false;
        // open_ records whether Placement holds an open entry; for a skipped entry, write and end
        // do nothing. The stream's stated size is then enforced in end.
        return open_ = p_.begin(name, table, fields, quint64(size));
    }
    bool write(const unsigned char *data, std::size_t n) override {
        return open_ && p_.write(reinterpret_cast<const char *>(data), n);
    }
    void end() override {
        if (open_) p_.end();
        open_ = false;
    }
    // The stream rejected this name itself. Only its first 200 bytes go into the reason.
    void refused(const std::string &name, const char *why) override {
        p_.fail(UnpackFailure::Content,
                QStringLiteral("unos %1 ima nedozvoljeno ime (%2)")
                    .arg(printableName(QString::fromUtf8(name.substr(0, 200).c_str())), QLatin1String(why)));
    }

private:
    Placement &p_;
    bool open_ = false;
};

}  // namespace

// Opens the archive read-only with ZIP_CHECKCONS, caps the entry count, plans every entry, caps
// the sum of declared sizes, copies the planned entries, and only then commits.
UnpackResult unpackZipArchive(const QString &path, const UnpackTarget &target) {
    UnpackResult r;
    Placement place(target, r);
    int err = 0;
    std::unique_ptr<zip_t, ZipDiscard> z(
        zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!z) {
        place.fail(UnpackFailure::Content,
                   QStringLiteral("arhiva je oštećena ili nije zip arhiva (%1)").arg(zipErrorText(err)));
        return r;
    }
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    if (n > kMaxArchiveEntries) {
        place.fail(UnpackFailure::Content, QStringLiteral("arhiva ima više od %1 unosa").arg(kMaxArchiveEntries));
        return r;
    }
    // Every name is judged (and every table looked up) before a byte is written.
    struct Planned {
        zip_uint64_t index;
        QString name, table;
        int fields;
    };
    QList<Planned> plan;
    quint64 declared = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        const zip_uint64_t index = zip_uint64_t(i);
        const QString name = zipEntryName(z.get(), index);
        // Only acceptable names are tested for being a link; any other name is refused by classify
        // with its own reason.
        if (receivedNameProblem(name).isEmpty() && zipEntryIsLink(z.get(), index)) {
            place.fail(UnpackFailure::Content, QStringLiteral("unos %1 je veza (link)").arg(name));
            return r;
        }
        QString table;
        int fields = 0;
        const Placement::Kind kind = place.classify(name, table, fields);
        // Nothing has been written yet, so returning here leaves no temporary behind.
        if (kind == Placement::Kind::Refuse) return r;
        if (kind == Placement::Kind::Skip) continue;
        zip_stat_t st;
        // Only entries to be written count, and only where libzip gives a valid size. An entry
        // without one is limited solely by the running total in write.
        if (zip_stat_index(z.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared += st.size;
        plan.append({index, name, table, fields});
    }
    if (declared > quint64(kMaxZipTotal)) {
        place.fail(UnpackFailure::Content, QStringLiteral("arhiva se raspakuje u više od %1 bajtova").arg(kMaxZipTotal));
        return r;
    }
    for (const Planned &p : plan) {
        if (!copyEntry(z.get(), p.index, p.name, p.table, p.fields, place)) {
            // Removes the temporaries of the entries copied so far, along with the one that
            // failed.
            place.discard();
            return r;
        }
    }
    place.commit();
    return r;
}

// The sink judges and writes each entry as the stream yields it, so a refused later entry can
// follow temporaries already written; the r.ok() check then discards them all.
UnpackResult unpackPackedArchive(const QString &path, const UnpackTarget &target) {
    UnpackResult r;
    Placement place(target, r);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        place.fail(UnpackFailure::Local, QStringLiteral("arhiva %1 ne može da se otvori (%2)").arg(path, errnoText(errno)));
        return r;
    }
    PackedPlacement sink(place);
    const PackedResult packed = unpackPackedFd(fd, sink);
    ::close(fd);
    // Damage is recorded only when nothing failed earlier, since fail keeps the first reason.
    if (packed.damaged)
        place.fail(UnpackFailure::Content,
                   QStringLiteral("arhiva je oštećena (%1)").arg(QString::fromStdString(packed.damage)));
    if (!r.ok()) {
        place.discard();
        return r;
    }
    place.commit();
    return r;
}

// Removes every entry whose name starts with kUnpackTempPrefix and counts only successful unlinks;
// unlinkat with flags 0 leaves directories alone. A folder that cannot be opened gives 0.
int removeUnpackLeftovers(const QString &workFolder) {
    int removed = 0;
    DIR *dir = ::opendir(QFile::encodeName(workFolder).constData());
    if (!dir) return 0;
    const QByteArray prefix = QFile::encodeName(kUnpackTempPrefix);
    while (const dirent *e = ::readdir(dir)) {
        if (std::strncmp(e->d_name, prefix.constData(), size_t(prefix.size())) != 0) continue;
        if (::unlinkat(dirfd(dir), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace zt
