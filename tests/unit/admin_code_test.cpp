// The administrator access code of the whole-table sends.
#include "capture/initial.h"

#include <gtest/gtest.h>

TEST(AdminCode, DayAndMonthAfterTheWordTypedAnyCaseWithBlanks) {
    const QDate day(2026, 3, 7);
    EXPECT_EQ(zt::capture::adminAccessCode("kfzp", day), "kfzp0703");
    const struct {
        const char *typed;
        bool granted;
    } cases[] = {
        {"kfzp0703", true},      {"  KfZP0703 ", true}, {"kfzp0603", false},  // yesterday's code
        {"kfzp0307", false},     {"kfzp073", false},    {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(zt::capture::adminAccessGranted(c.typed, "kfzp", day), c.granted) << c.typed;
    // without a configured word nothing opens the sends
    EXPECT_FALSE(zt::capture::adminAccessGranted("0703", "", day));
}
