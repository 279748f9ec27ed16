// The doctor against real servers: an account without FILE and TRIGGER on the test
// server, and a second private server whose secure_file_priv excludes the work
// folder and whose local_infile is off.
#include "setup/doctor.h"
#include "support/testenv.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;
using namespace zt::test;

namespace {

// Linear search for the first check whose name matches exactly; it returns a pointer into
// `checks`, or null when no check has that name, so the pointer lives only as long as that list.
const doctor::Check *find(const QList<doctor::Check> &checks, const QString &name) {
    for (const doctor::Check &c : checks)
        if (c.name == name) return &c;
    return nullptr;
}

// Every check is formatted and joined one per line; the result is streamed into failing
// expectations so the whole report shows.
QString describe(const QList<doctor::Check> &checks) {
    QStringList lines;
    for (const doctor::Check &c : checks) lines << doctor::formatCheck(c);
    return lines.join('\n');
}

doctor::Setup setupFor(const DbParams &local, const QTemporaryDir &dir) {
    doctor::Setup s;
    s.local = local;
    // Both folders sit inside the temporary directory, so nothing outside it is touched.
    s.workFolder = dir.path() + "/ztrep/";
    s.archiveFolder = dir.path() + "/arch/";
    // One byte as the free-space floor, so any disk with room passes that check.
    s.minFreeBytes = 1;
    s.databases << "mysql";  // not whatever another test left in the catalog
    return s;
}

}  // namespace

// The limited account is created for both host forms with the same grants, lacking only TRIGGER
// and FILE among the usual ones, so whichever host entry the server matches gives the same
// privileges.
TEST(DoctorDb, AccountWithoutFileAndTriggerIsTold) {
    auto admin = connectTestDb();
    for (const char *host : {"127.0.0.1", "localhost"}) {
        admin->exec(QStringLiteral("create or replace user 'zt_doctor_lim'@'%1' identified by 'Lim-1 x'").arg(host));
        admin->exec(QStringLiteral("grant select, insert, update, delete, create, drop, alter, index, lock tables "
                                   "on *.* to 'zt_doctor_lim'@'%1'").arg(host));
    }
    // The destructor drops both users when the test leaves, also after a failed ASSERT.
    struct Drop {
        Connection &c;
        ~Drop() {
            c.tryExec("drop user if exists 'zt_doctor_lim'@'127.0.0.1'");
            c.tryExec("drop user if exists 'zt_doctor_lim'@'localhost'");
        }
    } drop{*admin};
    QTemporaryDir dir;

    // the full account passes every database check
    const QList<doctor::Check> full = doctor::run(setupFor(testDbParams(), dir));
    EXPECT_TRUE(doctor::allPassed(full)) << describe(full).toStdString();
    ASSERT_NE(find(full, "work folder for the database server"), nullptr) << describe(full).toStdString();

    // A copy of the full account's parameters with only the user and password changed, so any
    // difference in the result comes from privileges.
    DbParams limited = testDbParams();
    limited.user = "zt_doctor_lim";
    limited.password = "Lim-1 x";
    const QList<doctor::Check> checks = doctor::run(setupFor(limited, dir));
    EXPECT_FALSE(doctor::allPassed(checks));
    const doctor::Check *priv = find(checks, "privileges");
    ASSERT_NE(priv, nullptr) << describe(checks).toStdString();
    EXPECT_FALSE(priv->ok);
    // The detail names the missing privileges in this order and the GRANT statement to run.
    EXPECT_TRUE(priv->detail.startsWith("missing TRIGGER, FILE; as the database administrator: GRANT TRIGGER, FILE "
                                        "ON *.* TO 'zt_doctor_lim'@"))
        << priv->detail.toStdString();
    // the rest is still judged
    EXPECT_TRUE(find(checks, "local database server")->ok);
    EXPECT_TRUE(find(checks, "local_infile")->ok);
    // TRIGGER granted on the one database asked about is enough for it
    admin->exec("create database if not exists zt_doctor_db");
    // Underscores are escaped because in a GRANT on a database name `_` would match any character.
    for (const char *host : {"127.0.0.1", "localhost"})
        admin->exec(QStringLiteral("grant trigger on `zt\\_doctor\\_db`.* to 'zt_doctor_lim'@'%1'").arg(host));
    doctor::Setup one = setupFor(limited, dir);
    one.databases = QStringList{"zt_doctor_db"};
    const QList<doctor::Check> onDb = doctor::run(one);
    // The first 13 characters are "missing FILE;", showing that TRIGGER is no longer reported once
    // it is granted on the only database checked.
    EXPECT_EQ(find(onDb, "privileges")->detail.left(13), "missing FILE;") << describe(onDb).toStdString();
    EXPECT_TRUE(find(onDb, "database zt_doctor_db")->ok);
    admin->exec("drop database zt_doctor_db");
}

TEST(DoctorDb, SecureFilePrivElsewhereAndLocalInfileOff) {
    // A server of its own: these are start-up options.
    QTemporaryDir dir;
    const QString serverDir = dir.path() + "/server";
    // Listening on port 0 makes the system choose a free port; it is read and released so the new
    // server can take it.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    // The folder named by --secure-file-priv is created before the server starts.
    QDir().mkpath(dir.path() + "/mysql-files");
    QProcess start;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZT_MARIADB_EXTRA_ARGS", "--secure-file-priv=" + dir.path() + "/mysql-files --local-infile=0");
    start.setProcessEnvironment(env);
    start.start("bash", {ZT_SOURCE_DIR "/scripts/mariadb.sh", "start", serverDir, QString::number(port), "Dr-2 y"});
    // The start script gets up to 180 seconds.
    ASSERT_TRUE(start.waitForFinished(180000));
    // Declared before the exit-code check, so the stop script runs even when the start failed.
    struct Stop {
        QString dir;
        ~Stop() { QProcess::execute("bash", {ZT_SOURCE_DIR "/scripts/mariadb.sh", "stop", dir}); }
    } stop{serverDir};
    ASSERT_EQ(start.exitCode(), 0) << start.readAllStandardError().constData();

    // Default parameters apart from the private server's port and password.
    DbParams p;
    p.port = port;
    p.password = "Dr-2 y";
    const QList<doctor::Check> checks = doctor::run(setupFor(p, dir));
    const QString all = describe(checks);
    EXPECT_FALSE(doctor::allPassed(checks)) << all.toStdString();
    EXPECT_TRUE(find(checks, "local database server")->ok) << all.toStdString();
    EXPECT_TRUE(find(checks, "privileges")->ok) << all.toStdString();
    const doctor::Check *priv = find(checks, "secure_file_priv");
    ASSERT_NE(priv, nullptr) << all.toStdString();
    EXPECT_FALSE(priv->ok);
    EXPECT_TRUE(priv->detail.contains("only under " + dir.path() + "/mysql-files")) << priv->detail.toStdString();
    // The work-folder check does not appear when secure_file_priv already rules the folder out.
    EXPECT_EQ(find(checks, "work folder for the database server"), nullptr);  // not tried where it cannot pass
    EXPECT_FALSE(find(checks, "local_infile")->ok) << all.toStdString();
}
