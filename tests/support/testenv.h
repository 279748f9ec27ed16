// Shared test helpers: the private MariaDB the test scripts start, temporary
// program folders, and a prompter that answers questions from a queue.
#pragma once

#include "core/db.h"
#include "core/prompt.h"
#include "link/tls.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QList>
#include <memory>

namespace zt::test {

// Connection values of the private MariaDB (environment ZT_TEST_DB_PORT,
// ZT_TEST_DB_SOCKET, ZT_TEST_DB_PASSWORD, set by scripts/test.sh). Tests that need
// it fail when it is not there, so a missing server is never a silent pass.
struct TestDb {
    unsigned port = 0;
    QString socket;
    QString password;
    QString dir;   // the server's folder (ZT_TEST_DB_DIR)
};
const TestDb &testDb();
DbParams testDbParams(const QString &database = QString());
// A fresh connection as "oper" over TCP to the private server.
std::unique_ptr<Connection> connectTestDb(const QString &database = QString());
// Drops and creates `name` on the private server.
void recreateDatabase(Connection &c, const QString &name);

// The throw-away CA and server certificate of the test services (ZT_TEST_TLS_CA,
// ZT_TEST_TLS_CA_KEY, ZT_TEST_TLS_CERT, ZT_TEST_TLS_KEY): the hubs, the FTP server
// and the scripted peers of the tests speak TLS with them.
struct TestTls {
    QString ca, caKey, cert, key;
    bool on() const { return !ca.isEmpty(); }
};
const TestTls &testTls();
// What a client of the test servers checks: the test CA.
link::TlsSettings testClientTls();
// Lines for a client's ztreplication.conf that trust the test CA.
QString testTlsConfLines();

// Points appEnv() at a temporary folder (exe folder, configuration, autostart,
// runtime) for the life of the object; restores the old values afterwards.
class TempAppEnv {
public:
    TempAppEnv();
    ~TempAppEnv();
    QString path() const { return dir_.path(); }
private:
    QTemporaryDir dir_;
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Answers questions from a queue (No when it is empty) and records every text.
class ScriptedPrompter : public Prompter {
public:
    ScriptedPrompter() { setPrompter(this); }
    ~ScriptedPrompter() override { setPrompter(nullptr); }
    bool askYesNo(const QString &title, const QString &text) override;
    void inform(const QString &text, const QString &title = QString()) override {
        informed << text;
        informedTitles << title;
    }
    void error(const QString &text) override { errors << text; }

    QList<bool> answers;
    QStringList questions, questionTitles, informed, informedTitles, errors;
};

// Resident memory in KiB of process `pid` (this process when 0); 0 when unknown.
qint64 residentKiB(qint64 pid = 0);

}  // namespace zt::test
