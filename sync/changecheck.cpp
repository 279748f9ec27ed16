/*
 * A byte-at-a-time state machine. feed counts TABs per line, skips the byte after each backslash,
 * and checks the field count at every LF. finish then rejects bytes of an unfinished last line.
 */
#include "sync/changecheck.h"

namespace zt {

bool ChangeFileCheck::fail(const std::string &what) {
    // Only the first error is kept, numbered by the rows completed before it plus one.
    if (error_.empty()) error_ = "red " + std::to_string(rows_ + 1) + ": " + what;
    return false;
}

bool ChangeFileCheck::feed(const char *data, std::size_t n) {
    if (failed()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = data[i];
        if (++lineBytes_ > maxRow_)
            return fail("duži od " + std::to_string(maxRow_) + " bajtova");
        if (escaped_) {
            escaped_ = false;
            continue;
        }
        if (c == '\\') {
            escaped_ = true;
        } else if (c == '\t') {
            ++seen_;
        } else if (c == '\n') {
            if (seen_ != fields_)
                return fail(std::to_string(seen_) + " polja umesto " + std::to_string(fields_));
            ++rows_;
            seen_ = 1;
            lineBytes_ = 0;
        }
    }
    return true;
}

bool ChangeFileCheck::finish() {
    if (failed()) return false;
    if (lineBytes_ > 0) return fail("poslednji red nije završen (fajl je odsečen)");
    return true;
}

}  // namespace zt
