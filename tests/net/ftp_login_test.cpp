// The FTP login an exchange keeps: the downloads after "sinhronizuj" go over the
// control connection of the uploads, and only a login whose last step worked is kept.
#include "exchange_fixture.h"
#include "sync/ftp.h"
#include "wire_relay.h"

using namespace zt;
using namespace zt::test;

namespace {

using FtpKeptLogin = ExchangeFixture;

TEST_F(FtpKeptLogin, OneExchangeLogsInOnceAndAFailedStepIsNotKept) {
    WireRelay relay(options.ftp.port);   // sees every control connection
    FtpSettings s = options.ftp;
    s.port = relay.port();
    const QString name = QStringLiteral("kept-") + tag + QStringLiteral(".ztz");
    write(work + "up.ztz", "the archive");
    {
        const FtpClient::KeepLogin keep;
        FtpClient up(s);
        ASSERT_TRUE(up.connect()) << up.errorText().toStdString();
        ASSERT_TRUE(up.put(work + "up.ztz", name)) << up.errorText().toStdString();
        up.disconnect();
        FtpClient down(s);
        ASSERT_TRUE(down.connect()) << down.errorText().toStdString();
        ASSERT_TRUE(down.get(name, work + "back.ztz")) << down.errorText().toStdString();
        EXPECT_EQ(read(work + "back.ztz"), QByteArray("the archive"));
        EXPECT_EQ(relay.connections().size(), 1);
        // a failed download leaves the connection's state unknown: the next client logs in anew
        EXPECT_FALSE(down.get(QStringLiteral("missing-") + name, work + "none.ztz"));
        down.disconnect();
        FtpClient again(s);
        ASSERT_TRUE(again.connect()) << again.errorText().toStdString();
        EXPECT_EQ(relay.connections().size(), 2);
    }
    // Outside a scope every client has a login of its own.
    for (int i = 0; i < 2; ++i) {
        FtpClient c(s);
        ASSERT_TRUE(c.connect()) << c.errorText().toStdString();
    }
    EXPECT_EQ(relay.connections().size(), 4);
    QFile::remove(home + name);
}

}  // namespace
