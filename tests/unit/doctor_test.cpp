// The doctor's judgements: what is missing and what to do.
#include "setup/doctor.h"

#include <gtest/gtest.h>

using namespace zt::doctor;

// Each case builds a Check with one doctor function, then states whether it passes and a piece
// that its detail must contain.
TEST(Doctor, Judgements) {
    const QStringList all{"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "INDEX",
                          "TRIGGER", "LOCK TABLES", "FILE"};
    // Every listed privilege except FILE and TRIGGER. The failing detail then proposes one GRANT
    // covering both on *.*.
    QStringList noFileNoTrigger = all;
    noFileNoTrigger.removeAll("FILE");
    noFileNoTrigger.removeAll("TRIGGER");
    const struct {
        const char *name;
        Check check;
        bool ok;
        // An empty piece is found in any detail, so "" asserts nothing about the text.
        const char *mentions;
    } cases[] = {
        {"all global", privilegesCheck(all, {}, "'oper'@'localhost'"), true, ""},
        {"missing FILE and TRIGGER", privilegesCheck(noFileNoTrigger, {}, "'oper'@'localhost'"), false,
         "GRANT TRIGGER, FILE ON *.* TO 'oper'@'localhost'"},
        {"TRIGGER on the database is enough, FILE is not",
         privilegesCheck(noFileNoTrigger, {"TRIGGER", "FILE"}, "'o'@'h'"), false, "missing FILE;"},
        {"binary log off", binaryLogCheck(false, false, false), true, ""},
        {"binary log on, trusted", binaryLogCheck(true, true, false), true, ""},
        {"binary log on, SUPER", binaryLogCheck(true, false, true), true, ""},
        {"binary log on, neither", binaryLogCheck(true, false, false), false, "log_bin_trust_function_creators=1"},
        {"secure_file_priv empty", secureFilePrivCheck(QString(""), "/srv/z/ztrep/", true), true, ""},
        {"secure_file_priv above", secureFilePrivCheck(QString("/srv/z/"), "/srv/z/ztrep/", true), true, ""},
        {"secure_file_priv exact, no slash", secureFilePrivCheck(QString("/srv/z/ztrep"), "/srv/z/ztrep/", true), true, ""},
        {"secure_file_priv beside", secureFilePrivCheck(QString("/var/lib/mysql-files/"), "/srv/z/ztrep/", true), false,
         "only under /var/lib/mysql-files/"},
        {"secure_file_priv prefix of a name", secureFilePrivCheck(QString("/srv/z/zt"), "/srv/z/ztrep/", true), false, ""},
        {"secure_file_priv NULL, MySQL: no files", secureFilePrivCheck(QVariant(), "/srv/z/ztrep/", false), false,
         "NULL"},
        {"secure_file_priv NULL, MariaDB: unset", secureFilePrivCheck(QVariant(), "/srv/z/ztrep/", true), true, ""},
        {"local_infile off", localInfileCheck(false), false, "local_infile=1"},
        {"free space short", freeSpaceCheck("work folder", "/w/", 10 << 20, 256 << 20), false, "only 10 MiB"},
        {"free space enough", freeSpaceCheck("work folder", "/w/", 300 << 20, 256 << 20), true, ""},
        {"clock close", clockCheck(-20, 60), true, ""},
        {"clock behind", clockCheck(600, 60), false, "600 s behind the server"},
        {"clock ahead", clockCheck(-600, 60), false, "600 s ahead of the server"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // On a mismatch, the whole formatted line is printed to help diagnosis.
        EXPECT_EQ(c.check.ok, c.ok) << formatCheck(c.check).toStdString();
        EXPECT_TRUE(c.check.detail.contains(QLatin1String(c.mentions))) << c.check.detail.toStdString();
        // The formatted line opens with a six-character status column: "ok" or "FAIL" padded with
        // spaces.
        EXPECT_TRUE(formatCheck(c.check).startsWith(c.ok ? "ok    " : "FAIL  "));
    }
    // An empty list of checks does not count as passed. One failure among several fails the whole
    // list.
    EXPECT_FALSE(allPassed({}));
    EXPECT_FALSE(allPassed({{"a", true, ""}, {"b", false, ""}}));
    EXPECT_TRUE(allPassed({{"a", true, ""}}));
}
