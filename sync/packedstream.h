// The packed stream: the second kind of archive the replication server sends.
//
// Little-endian throughout:
//   count        int32   number of entries (0 or less: none)
//   per entry:
//     N          int32   length of the name in bytes (UTF-8, bare file name)
//     name       N bytes
//     S          int32   length of the entry's data after decompression
//     data       one complete zlib stream (RFC 1950) of the S bytes; for S = 0 the
//                8-byte zlib stream of empty input
// The next entry starts right after the end of the previous zlib stream; there is
// no other header or trailer.
//
// This file is plain C++ and zlib on purpose (no Qt): the fuzz target compiles it
// on its own with clang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zt {

// Where the reader takes its bytes from.
class PackedSource {
public:
    virtual ~PackedSource() = default;
    // Up to n bytes into buf; how many were read (0: end of input or read error).
    virtual std::size_t read(unsigned char *buf, std::size_t n) = 0;
};

// Where the entries go. Only names that passed the name check reach begin().
class PackedSink {
public:
    virtual ~PackedSink() = default;
    // A new entry that declares `size` bytes. false: it cannot be created; its
    // stream is still passed over so that the next entry is found.
    virtual bool begin(const std::string &name, std::uint32_t size) = 0;
    // The next piece of the entry's data (never more than the declared size in
    // total). false: writing failed; the rest of the entry is passed over.
    virtual bool write(const unsigned char *data, std::size_t n) = 0;
    // The entry ends (complete or not).
    virtual void end() = 0;
    // An entry whose name was refused; `why` says what is wrong with it.
    virtual void refused(const std::string &name, const char *why) = 0;
};

struct PackedResult {
    int written = 0;        // entries created (complete or not)
    int refused = 0;        // entries skipped for their name
    bool damaged = false;   // the input ended or broke before the last entry
    std::string damage;     // what broke, for a log line
};

// Names longer than this are refused (no file system takes them anyway); only
// this many bytes of a name are ever kept in memory.
constexpr std::size_t kPackedMaxName = 4096;

// Why a name cannot be written as a bare file name in the destination folder;
// nullptr when it can.
const char *packedNameProblem(const std::string &name);

// Reads the whole packed stream from `src` into `sink`. Damaged input ends the
// reading where the damage is; what was written stays. Nothing is allocated from
// a count, length or size read from the input.
PackedResult unpackPacked(PackedSource &src, PackedSink &sink);
PackedResult unpackPackedMemory(const unsigned char *data, std::size_t size, PackedSink &sink);
// The same from an open file descriptor (read to its end, not closed).
PackedResult unpackPackedFd(int fd, PackedSink &sink);

// Unpacks the file at `path` into `destDir` (entries under their bare names,
// created or overwritten; symbolic links are not followed). `log` receives one
// line per refused entry. `opened` is set to whether the file could be opened.
PackedResult unpackPackedFile(const std::string &path, const std::string &destDir,
                              const std::function<void(const std::string &)> &log, bool *opened = nullptr);

// Builds a packed stream of (name, data) entries, the way the server writes it.
std::string packPacked(const std::vector<std::pair<std::string, std::string>> &entries);

}  // namespace zt
