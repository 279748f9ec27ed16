/*
 * Reads and writes the packed archive layout: a little-endian entry count, then for each entry a
 * name, a declared size and one zlib stream. unpackPacked drives a buffered Reader over any
 * PackedSource, checks each name with packedNameProblem and hands each stream to passStream.
 * passStream inflates into the sink only while the entry is open and stops exactly at the stream's
 * end, leaving the Reader on the next entry. Memory, file-descriptor and folder adapters connect
 * this to buffers, open files and a destination folder, and packPacked builds the same layout with
 * compress2.
 */
#include "sync/packedstream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace zt {

namespace {

// Size of both the Reader's input buffer and passStream's output buffer, so memory use stays fixed
// whatever sizes the input declares.
constexpr std::size_t kChunk = 64 * 1024;

// Buffered input: inflate may stop in the middle of the buffer, and the bytes it
// left are where the next entry begins.
class Reader {
public:
    explicit Reader(PackedSource &src) : src_(src), buf_(kChunk) {}

    // At least one byte available; false at the end of the input.
    bool fill() {
        // Refills only once every buffered byte is used, so bytes inflate left unread stay for the
        // next caller. A source returning 0 ends the input.
        if (pos_ < end_) return true;
        pos_ = 0;
        end_ = src_.read(buf_.data(), buf_.size());
        return end_ > 0;
    }
    const unsigned char *data() const { return buf_.data() + pos_; }
    std::size_t avail() const { return end_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }

    // Passes over n bytes, keeping the first `keep` of them in `out`.
    bool take(std::uint64_t n, std::string *out, std::size_t keep) {
        // Copies only while out holds fewer than keep bytes, so an over-long name costs at most
        // keep bytes however large n is. If n runs past the input, this returns false after
        // consuming what there was.
        while (n > 0) {
            if (!fill()) return false;
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, avail()));
            if (out && out->size() < keep)
                out->append(reinterpret_cast<const char *>(data()), std::min(step, keep - out->size()));
            consume(step);
            n -= step;
        }
        return true;
    }

    bool readInt32(std::int32_t &v) {
        std::string b;
        if (!take(4, &b, 4)) return false;
        // Least significant byte first: bytes 05 00 00 00 give 5. The memcpy into the signed type
        // keeps the bit pattern, so FF FF FF FF reads as -1 and is caught by the negative checks.
        const auto u = static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 24;
        std::memcpy(&v, &u, sizeof v);
        return true;
    }

private:
    PackedSource &src_;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0, end_ = 0;
};

enum class StreamEnd { Ok, Truncated, Corrupt, TooLong };

// Inflates one zlib stream from the reader, handing at most `size` bytes to the
// sink (when there is one) and stopping at the stream's end, so the reader stands
// on the next entry. More output than declared is damage.
StreamEnd passStream(Reader &r, std::uint32_t size, PackedSink *sink) {
    // Zeroing zalloc, zfree and opaque makes inflate use its default allocators; the guard runs
    // inflateEnd on every return path.
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return StreamEnd::Corrupt;
    struct End {
        z_stream &z;
        ~End() { inflateEnd(&z); }
    } guard{zs};

    // One output buffer per thread, reused across entries. Data only passes through it on the way
    // to the sink.
    static thread_local std::vector<unsigned char> out(kChunk);
    std::uint64_t produced = 0;
    for (;;) {
        if (!r.fill()) return StreamEnd::Truncated;
        zs.next_in = const_cast<unsigned char *>(r.data());
        zs.avail_in = static_cast<uInt>(r.avail());
        // One byte more than is left lets excess output show itself.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - produced + 1));
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Consumes exactly what inflate read; after Z_STREAM_END the remaining buffered bytes are
        // the start of the next entry.
        r.consume(r.avail() - zs.avail_in);
        const std::size_t got = room - zs.avail_out;
        if (got > 0) {
            // No more than the declared size ever reaches the sink. A failed write drops the sink
            // for the rest of this stream, but inflating goes on so the next entry is still found.
            const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(got, size - produced));
            if (keep > 0 && sink && !sink->write(out.data(), keep)) sink = nullptr;
            produced += got;
            if (produced > size) return StreamEnd::TooLong;
        }
        if (rc == Z_STREAM_END) return StreamEnd::Ok;
        if (rc == Z_OK) continue;
        // Z_BUF_ERROR with no input left only means inflate needs more bytes; the next fill either
        // supplies them or reports Truncated.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) continue;  // needs more input
        return StreamEnd::Corrupt;
    }
}

// Source over a byte range owned by the caller; read returns 0 once pos_ reaches n_.
class MemorySource : public PackedSource {
public:
    MemorySource(const unsigned char *d, std::size_t n) : d_(d), n_(n) {}
    std::size_t read(unsigned char *buf, std::size_t n) override {
        const std::size_t step = std::min(n, n_ - pos_);
        if (step) std::memcpy(buf, d_ + pos_, step);
        pos_ += step;
        return step;
    }

private:
    const unsigned char *d_;
    std::size_t n_, pos_ = 0;
};

class FdSource : public PackedSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    // Retries reads interrupted by a signal. Any other error returns 0, which the reader treats as
    // end of input, so it surfaces as Truncated or a short count.
    std::size_t read(unsigned char *buf, std::size_t n) override {
        for (;;) {
            const ssize_t got = ::read(fd_, buf, n);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return 0;
        }
    }

private:
    int fd_;
};

class FolderSink : public PackedSink {
public:
    FolderSink(std::string dir, const std::function<void(const std::string &)> &log)
        : dir_(std::move(dir)), log_(log) {
        // Adds the separator once so begin can join dir_ and the name directly; an empty dir_
        // gives a name relative to the current directory.
        if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
    }
    ~FolderSink() override { end(); }

    bool begin(const std::string &name, std::uint32_t) override {
        // Closes any entry still open before opening the next.
        end();
        // The work folder may be /tmp/: a link or a special file planted under an
        // entry's name must not redirect or block the write.
        fd_ = ::open((dir_ + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     0666);
        if (fd_ < 0) return false;
        struct stat st;
        // O_NONBLOCK keeps open from waiting on a FIFO, and fstat then rejects anything that is
        // not a regular file. The descriptor is closed and false returned, so the entry's stream
        // is passed over.
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            end();
            return false;
        }
        return true;
    }
    bool write(const unsigned char *data, std::size_t n) override {
        // Loops over partial writes and retries after EINTR; an error or a zero-byte write fails
        // the entry.
        while (n > 0) {
            const ssize_t put = ::write(fd_, data, n);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data += put;
            n -= static_cast<std::size_t>(put);
        }
        return true;
    }
    void end() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void refused(const std::string &name, const char *) override {
        if (!log_) return;
        // Shows at most 200 bytes and turns control bytes below 0x20 into '?', so a name with line
        // breaks stays on one log line.
        std::string shown = name.substr(0, 200);
        for (char &c : shown)
            if (static_cast<unsigned char>(c) < 0x20) c = '?';
        log_(shown);
    }

private:
    std::string dir_;
    const std::function<void(const std::string &)> &log_;
    int fd_ = -1;
};

}  // namespace

// Returns the first problem found. ".." is refused anywhere in a name, including "a..b".
// unpackPacked keeps at most kPackedMaxName + 1 bytes of a name, which is still enough to fail the
// length check.
const char *packedNameProblem(const std::string &name) {
    if (name.empty()) return "empty name";
    if (name.size() > kPackedMaxName) return "name too long";
    if (name.find('\0') != std::string::npos) return "NUL in the name";
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return "folder separator in the name";
    if (name.find("..") != std::string::npos) return "\"..\" in the name";
    if (name == ".") return "not a file name";
    return nullptr;
}

PackedResult unpackPacked(PackedSource &src, PackedSink &sink) {
    PackedResult res;
    Reader r(src);
    // Marks the result damaged and returns it with the counts reached so far; entries already
    // written stay on the sink's side.
    auto damaged = [&res](const char *what) {
        res.damaged = true;
        res.damage = what;
        return res;
    };
    // A count of 0 or less skips the loop and gives an empty, undamaged result.
    std::int32_t count = 0;
    if (!r.readInt32(count)) return damaged("no entry count");
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t n = 0, s = 0;
        if (!r.readInt32(n)) return damaged("fewer entries than counted");
        if (n < 0) return damaged("negative name length");
        std::string name;
        // A name longer than we keep is still passed over; the check refuses it.
        if (!r.take(static_cast<std::uint64_t>(n), &name, kPackedMaxName + 1)) return damaged("name past the end");
        if (!r.readInt32(s)) return damaged("size past the end");
        if (s < 0) return damaged("negative size");
        const auto size = static_cast<std::uint32_t>(s);

        // Records whether begin succeeded. A refused or failed entry still has its stream read
        // through, with no sink.
        bool open = false;
        if (const char *problem = packedNameProblem(name)) {
            sink.refused(name, problem);
            ++res.refused;
        } else if (sink.begin(name, size)) {
            open = true;
            ++res.written;
        }
        // A zero-size entry skips inflate and passes over the fixed 8 bytes of the empty zlib
        // stream without checking them. The sink gets begin and end with no write, which leaves an
        // empty file for FolderSink because of O_TRUNC.
        if (size == 0) {
            if (open) sink.end();
            if (!r.take(8, nullptr, 0)) return damaged("empty stream past the end");
            continue;
        }
        const StreamEnd st = passStream(r, size, open ? &sink : nullptr);
        // The entry is closed before the result is judged, so a damaged entry is closed too.
        if (open) sink.end();
        switch (st) {
        case StreamEnd::Ok: break;
        case StreamEnd::Truncated: return damaged("stream past the end");
        case StreamEnd::Corrupt: return damaged("corrupt stream");
        case StreamEnd::TooLong: return damaged("more data than declared");
        }
    }
    return res;
}

PackedResult unpackPackedMemory(const unsigned char *data, std::size_t size, PackedSink &sink) {
    MemorySource src(data, size);
    return unpackPacked(src, sink);
}

PackedResult unpackPackedFd(int fd, PackedSink &sink) {
    FdSource src(fd);
    return unpackPacked(src, sink);
}

// A failure to open is reported as damage with the errno text; opened lets the caller tell this
// case apart from damaged content.
PackedResult unpackPackedFile(const std::string &path, const std::string &destDir,
                              const std::function<void(const std::string &)> &log, bool *opened) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened) *opened = fd >= 0;
    if (fd < 0) {
        PackedResult res;
        res.damaged = true;
        res.damage = std::string("cannot open: ") + std::strerror(errno);
        return res;
    }
    FdSource src(fd);
    FolderSink sink(destDir, log);
    // FolderSink's destructor closes an entry still open; the input descriptor is closed after
    // unpacking.
    PackedResult res = unpackPacked(src, sink);
    ::close(fd);
    return res;
}

// Each entry is compressed at the best level into a buffer sized by compressBound, then trimmed to
// the real length. The count and lengths are written as 32-bit values, as the format stores them.
std::string packPacked(const std::vector<std::pair<std::string, std::string>> &entries) {
    std::string out;
    auto put32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put32(static_cast<std::uint32_t>(entries.size()));
    for (const auto &[name, data] : entries) {
        put32(static_cast<std::uint32_t>(name.size()));
        out += name;
        put32(static_cast<std::uint32_t>(data.size()));
        uLongf len = compressBound(static_cast<uLong>(data.size()));
        std::string z(len, '\0');
        compress2(reinterpret_cast<Bytef *>(&z[0]), &len, reinterpret_cast<const Bytef *>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
        z.resize(len);
        out += z;
    }
    return out;
}

}  // namespace zt
