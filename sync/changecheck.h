// The check a received change file passes before it may be loaded: every line has
// the field count of the shadow table it goes into, and the file ends with a whole
// line. "load data" would take a short row with defaults, cut a long one, and drop
// an unfinished last line without a word; a file that fails here is refused whole.
//
// The text is the server's outfile form: TAB between fields, LF after every row,
// a backslash before a TAB, LF or backslash that belongs to a value (and before 0
// and N for NUL and NULL). Plain C++ so that it can be fed any bytes quickly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zt {

// Longest row accepted, in bytes (a row of the business tables is far shorter).
constexpr std::uint64_t kMaxChangeRowBytes = std::uint64_t(64) << 20;

class ChangeFileCheck {
public:
    explicit ChangeFileCheck(int fields, std::uint64_t maxRowBytes = kMaxChangeRowBytes)
        : fields_(fields), maxRow_(maxRowBytes) {}

    // The next bytes of the file; false once a line is wrong (error() says how).
    bool feed(const char *data, std::size_t n);
    // The end of the file: false when the last line is not finished.
    bool finish();

    bool failed() const { return !error_.empty(); }
    // What is wrong, in the log's language: "red 3: 5 polja umesto 6".
    const std::string &error() const { return error_; }
    std::uint64_t rows() const { return rows_; }

private:
    bool fail(const std::string &what);
    int fields_;
    std::uint64_t maxRow_;
    int seen_ = 1;             // fields of the line so far
    bool escaped_ = false;     // the last byte was an escaping backslash
    std::uint64_t lineBytes_ = 0;
    std::uint64_t rows_ = 0;
    std::string error_;
};

}  // namespace zt
