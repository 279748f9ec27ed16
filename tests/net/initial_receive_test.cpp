// The initial receive ("inprijem") against a scripted server: the account checks
// first, then the request and its four lines; "OK" starts a cycle.
#include "db/setup_fixture.h"
#include "line_peer.h"

#include <unistd.h>

using namespace setuptest;
using zt::test::LinePeer;

namespace {
// Each test starts from a catalog and an open session, with the form filled as for the hub's
// accounts: replication account rep1/secret, database id 55, DOVozo account zt1/pw1 and DOVozo
// database opp12009.
struct InitialReceive : SetupDb {
    void SetUp() override {
        SetupDb::SetUp();
        createCatalog();
        ASSERT_TRUE(form->MyConnection1.open());
        form->runSessionStatements();
        form->ComboBox1->addItem(kDb);
        form->ComboBox1->setCurrentIndex(0);
        form->Edit1->setText("rep1");
        form->Edit2->setText("secret");
        form->Edit7->setText("55");
        form->Edit4->setText("zt1");
        form->Edit3->setText("pw1");
        form->Edit6->setText("opp12009");
    }
    // All three entries of serverPorts point at the one scripted peer, and RadioButton4Click runs
    // only after they are set.
    void usePort(quint16 port) {
        form->serverPorts = {port, port, port};
        form->RadioButton4Click();
    }
};
}  // namespace

TEST_F(InitialReceive, OkStartsACycleAnyOtherReplyOrNoneFailsWithALine) {
    const struct {
        QByteArray reply;
        QString line;  // empty: accepted
    } cases[] = {
        {"OK\r\n", {}},
        {"NE\r\n", QString::fromUtf8("# Server nije prihvatio zahtev za inicijalni prijem podataka (odgovor: NE) !")},
        {"ERR\r\n", QString::fromUtf8("# Server nije prihvatio zahtev za inicijalni prijem podataka (odgovor: ERR) !")},
        {"", QString::fromUtf8("Server nije odgovorio na zahtev za inicijalni prijem podataka !")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply.constData());
        LinePeer peer;
        // Each answer follows as many received lines as its first argument: 3 for the replication
        // check, 4 for the DOVozo check, 5 for inprijem with its four lines.
        peer.add(LinePeer::answer(3, "OK\r\n"));
        peer.add(LinePeer::answer(4, "OK\r\n"));
        peer.add(LinePeer::answer(5, c.reply));
        usePort(peer.port());
        // Keeps the case with an empty reply short: the form gives up waiting after half a second.
        form->requestReadTimeoutMs = 500;
        form->Memo1->clear();
        const int cycles = form->transferCycles;
        // Says yes to the confirmation question checked after the loop.
        prompts.answers << true;
        const zt::ActionResult r = form->Button10Click(form->Button10);
        ASSERT_TRUE(peer.waitConnections(3));
        // The third connection carries the request, in the order DOVozo ID, replication ID,
        // database id, DOVozo database.
        EXPECT_EQ(peer.received().value(2), "inprijem\r\nzt1\r\nrep1\r\n55\r\nopp12009\r\n");
        EXPECT_EQ(r.ok, c.line.isEmpty());
        // Only an OK reply adds a cycle; every refusal leaves the count as it was.
        EXPECT_EQ(form->transferCycles, cycles + (r.ok ? 1 : 0));
        QStringList lines = log().split('\n');
        if (!r.ok) {
            EXPECT_EQ(r.failure, c.line);
            EXPECT_EQ(lines.takeLast(), c.line);
        }
        // On failure the failure line was taken off the end above, so both paths end with the same
        // three progress lines.
        EXPECT_EQ(lines.mid(lines.size() - 3),
                  QStringList({"Povezivanje na DOVozo server ...", "Veza uspostavljena.",
                               "Inicijalizacija prijema podataka ..."}));
        EXPECT_TRUE(prompts.errors.isEmpty());
    }
    EXPECT_EQ(prompts.questions.last(), QString::fromUtf8("Pažnja: Ova funkcija prima sve podatke za izabranu bazu i "
                                                          "selektovane tabele sa DOVOZO servera. Da li ste sigurni ?"));
}

TEST_F(InitialReceive, RefusedAccountOrServerDownSendsNothing) {
    {
        LinePeer peer;
        peer.add(LinePeer::answer(3, "ERR\r\n"));
        usePort(peer.port());
        prompts.answers << true;
        form->Button10Click(form->Button10);
        ASSERT_TRUE(peer.waitConnections(1));
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_FALSE(log().contains("inprijem"));
    }
    // The port stays held by fd until the close below, with no scripted peer behind it, so the
    // form logs a communication error and adds no cycle.
    quint16 port = 0;
    const int fd = zt::test::bindFreePort(false, port);
    usePort(port);
    form->Memo1->clear();
    const int cycles = form->transferCycles;
    prompts.answers << true;
    form->Button10Click(form->Button10);
    ::close(fd);
    EXPECT_EQ(log().split('\n').last(), QString::fromUtf8("Greška u komunikaciji !"));
    EXPECT_EQ(form->transferCycles, cycles);
    // No: nothing at all
    form->Memo1->clear();
    form->Button10Click(form->Button10);
    EXPECT_TRUE(log().isEmpty());
}
