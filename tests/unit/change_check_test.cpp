// The check of a received change file: the field count of every line (escapes
// included) and a whole last line; fed at once and byte by byte alike.
#include "sync/changecheck.h"

#include <gtest/gtest.h>

using namespace zt;

namespace {
struct Case {
    const char *what;
    std::string text;
    int fields;
    std::string error;  // empty: accepted
};

// The text is fed either all at once or one byte per call, and both must give the same error. Any
// state such as a pending backslash or a part of a line must therefore carry over between feed
// calls.
std::string check(const std::string &text, int fields, bool byteByByte, std::uint64_t *rows = nullptr) {
    ChangeFileCheck c(fields);
    if (byteByByte)
        for (char ch : text) c.feed(&ch, 1);
    else
        c.feed(text.data(), text.size());
    c.finish();
    if (rows) *rows = c.rows();
    return c.error();
}
}  // namespace

TEST(ChangeFileCheck, EveryLineAsWideAsTheTableAndWhole) {
    // A backslash escapes the byte after it, so an escaped TAB or LF stays inside the value. An
    // escaped backslash leaves the next TAB a separator, and a CR is data. An error names the
    // 1-based line, the fields counted and the fields expected.
    const Case cases[] = {
        {"rows of the width", "1\ta\t0\n2\tb\t0\n", 3, ""},
        {"empty file", "", 3, ""},
        {"NULLs and an escaped NUL", "\\N\t\\0\t\\N\n", 3, ""},
        {"escaped TAB inside a value", "1\ta\\\tb\t0\n", 3, ""},
        {"escaped LF inside a value", "1\ta\\\nb\t0\n", 3, ""},
        {"escaped backslash before a TAB", "1\ta\\\\\tb\t0\n", 4, ""},
        {"CR belongs to the value", "1\ta\t0\r\n", 3, ""},
        {"a field too many", "1\ta\t0\n2\tb\t0\tx\n", 3, "red 2: 4 polja umesto 3"},
        {"a field too few", "1\ta\n", 3, "red 1: 2 polja umesto 3"},
        {"an escaped TAB is no separator", "1\ta\\\t0\n", 3, "red 1: 2 polja umesto 3"},
        {"an empty line", "1\ta\t0\n\n", 3, "red 2: 1 polja umesto 3"},
        {"last line cut", "1\ta\t0\n2\tb", 3, "red 2: poslednji red nije završen (fajl je odsečen)"},
        {"cut after a backslash", "1\ta\t0\\", 3, "red 1: poslednji red nije završen (fajl je odsečen)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(check(c.text, c.fields, false), c.error) << c.what;
        EXPECT_EQ(check(c.text, c.fields, true), c.error) << c.what << " (byte by byte)";
    }
    std::uint64_t rows = 0;
    // rows() counts the lines ended by an LF: two here.
    check("1\ta\t0\n2\tb\t0\n", 3, false, &rows);
    EXPECT_EQ(rows, 2u);
}

TEST(ChangeFileCheck, ARowLongerThanTheBoundIsRefused) {
    // The second argument bounds a row's bytes. The first row is 15 bytes and passes. 64 bytes
    // without an LF exceed 16, so feed returns false. finish also fails, and the error names row
    // 2, the one being read.
    ChangeFileCheck c(2, 16);
    const std::string ok = "1\t12345678901\n";  // 15 bytes with its LF
    EXPECT_TRUE(c.feed(ok.data(), ok.size()));
    const std::string endless(64, 'x');
    EXPECT_FALSE(c.feed(endless.data(), endless.size()));
    EXPECT_EQ(c.error(), "red 2: duži od 16 bajtova");
    EXPECT_FALSE(c.finish());
}
