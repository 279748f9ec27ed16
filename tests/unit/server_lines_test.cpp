// Which of the server's "#" lines report that its work failed.
#include "sync/exchange_steps.h"

#include <gtest/gtest.h>

using zt::exchange::isServerFailureLine;

// Both "#" and "##" lines can report a failure, but the last row has no leading "#" and must not
// count. "kasnije" holds "nije" in the middle of a word, so a mark inside a word is not a failure.
TEST(ServerLines, FailureMarksCountOnlyAtTheStartOfAWord) {
    const struct {
        const char *line;
        bool failure;
    } cases[] = {
        {"## Greska: zahtev nije prihvacen !", true},
        {"## Fajl X.ztz je oštećen.", true},
        {"## Fajl X.ztz nije obradjen !", true},
        {"# Baza nije registrovana na serveru.", true},
        {"## Server zauzet, pokušajte ponovo kasnije.", true},
        {"## Obrada zavrsena: 10 slogova.", false},
        // "kasnije primenjena" (applied later) holds "nije primenjen"
        {"## Sukob izmena: tabela t, red id=1: izmena ove baze je zamenjena izmenom baze 2 od "
         "2026-12-15 17:52:52 (ona je kasnije primenjena na serveru).", false},
        {"Greška bez oznake servera", false},
    };
    // Each mismatch prints its line.
    for (const auto &c : cases)
        EXPECT_EQ(isServerFailureLine(QString::fromUtf8(c.line)), c.failure) << c.line;
}
