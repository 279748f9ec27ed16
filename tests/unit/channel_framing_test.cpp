// Command channel pieces that need no peer: text rules, the command table, routes,
// whole-number parsing.
#include "link/account.h"
#include "core/action.h"
#include "core/guard.h"
#include "link/channel.h"

#include <gtest/gtest.h>

using namespace zt::link;

TEST(ChannelText, LinesAreSevenBitAsciiBothWays) {
    // Every line ends in CRLF, even an empty one. Each non-ASCII character becomes one ?.
    EXPECT_EQ(encodeLine(QString()), QByteArray("\r\n"));
    EXPECT_EQ(encodeLine(QString::fromUtf8("lozinkaš")), QByteArray("lozinka?\r\n"));
    EXPECT_EQ(encodeLine(QString::fromUtf8("ČćŽ x")), QByteArray("??? x\r\n"));
    // Each byte above 0x7F becomes ?, so a two-byte character gives two of them. 0x7F itself is
    // kept.
    EXPECT_EQ(decodeLine(QByteArray("ab\xc5\xa1" "c\x7f")), QString::fromLatin1("ab??c\x7f"));
}

TEST(ChannelText, PayloadIsUtf16LeAndItsLengthCountsBytes) {
    // A payload is two bytes per character, low byte first, so five characters give 10 bytes.
    EXPECT_EQ(encodePayload(QStringLiteral("abcde")), QByteArray("a\0b\0c\0d\0e\0", 10));
    // CR and LF are carried in the payload as data, two bytes each.
    EXPECT_EQ(encodePayload(QString::fromUtf8("š\r\n")), QByteArray("\x61\x01\r\0\n\0", 6));
    // The fifth request line of updatetbltables is the payload's byte count, 10 for five
    // characters.
    EXPECT_EQ(requestLines(Command::UpdateTblTables, RequestValues(), QStringLiteral("abcde")).value(4), "10");
}

TEST(ChannelCommands, EveryCommandSendsItsLinesInTableOrder) {
    // Each value has its own marker, so the table shows which value lands on which line.
    RequestValues v;
    v.replicationId = "R1";
    v.replicationPass = "rp ";  // untrimmed
    v.dovozoId = "D1";
    v.dovozoPass = "dp";
    v.dovozoDb = "oppX2024";
    v.databaseId = "77";
    v.localDb = "opp0012024";
    v.fileName = "f.zip";
    v.buildNumber = "16123";
    struct Row {
        Command c;
        const char *word;
        int timeout;
        QStringList lines;
    };
    const QString payload = "xyz";
    // Each row gives the command word, the read timeout in ms and the lines sent after the word.
    // sinhronizuj and getmyfilenames send the dovozo id followed by a |. updatetbltables and
    // kreiraj_bazu_i_trigere send 6, the byte count of the three-character payload.
    const Row rows[] = {
        {Command::CheckConnection, "checkconnection", 30000, {}},
        {Command::CheckRepUser, "checkreppuser", 30000, {"R1", "rp "}},
        {Command::NewCheckZtLiveUser, "newcheckztliveuser", 30000, {"D1", "dp", "77"}},
        {Command::StopStatus, "stopstatus", 30000, {"D1", "R1", "77", "opp0012024"}},
        {Command::ObrisiTblTables, "obrisitbltables", 30000, {"D1", "R1", "77", "opp0012024"}},
        {Command::CreateDatabaseId, "createdatabaseid", 30000, {}},
        {Command::Sinhronizuj, "sinhronizuj", 200000, {"D1|", "77", "oppX2024", "R1", "dp", "rp "}},
        {Command::GetMyFileNames, "getmyfilenames", 30000, {"D1|", "77", "oppX2024", "R1", "dp", "rp "}},
        {Command::DelFile, "delfile", 200000, {"f.zip"}},
        {Command::StopReplication, "stop_replication", 60000, {"D1", "77", "oppX2024", "R1"}},
        {Command::UpdateTblTables, "updatetbltables", 30000, {"D1", "77", "oppX2024", "R1", "6", "nebitno"}},
        {Command::KreirajBazuITrigere, "kreiraj_bazu_i_trigere", 200000, {"D1", "77", "oppX2024", "R1", "6", "16123"}},
        {Command::InPrijem, "inprijem", 30000, {"D1", "R1", "77", "oppX2024"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.word);
        EXPECT_STREQ(commandSpec(r.c).word, r.word);
        EXPECT_EQ(commandSpec(r.c).readTimeoutMs, r.timeout);
        EXPECT_EQ(requestLines(r.c, v, payload), r.lines);
        // Only updatetbltables and kreiraj_bazu_i_trigere carry a payload.
        EXPECT_EQ(commandSpec(r.c).payload, r.c == Command::UpdateTblTables || r.c == Command::KreirajBazuITrigere);
    }
}

TEST(ChannelRoute, RouteFollowsTheSettingsTable) {
    struct Row {
        const char *what;
        ProxySettings s;
        std::optional<SocksVersion> before;
        ProxyKind proxy;
    };
    // ver 41 ticks 4A, 4 ticks SOCKS4, 5 ticks SOCKS5 and 0 ticks none.
    auto st = [](bool nosocks, bool http, bool socks, int ver) {
        ProxySettings s;
        s.nosocksproxy = nosocks;
        s.useproxy = http;
        s.usesocks = socks;
        s.socksver4 = ver == 4;
        s.socksver4A = ver == 41;
        s.socksver5 = ver == 5;
        s.sserver = "proxy.local";
        s.sport = "1080";
        return s;
    };
    // nosocksproxy forces a direct route. After it, the HTTP proxy goes ahead of SOCKS. SOCKS with
    // no version ticked uses the version kept from an earlier call, or goes direct when none was
    // ever kept.
    const Row rows[] = {
        {"no proxy wins over everything", st(true, true, true, 5), {}, ProxyKind::Direct},
        {"http proxy", st(false, true, false, 0), {}, ProxyKind::Http},
        {"http before socks", st(false, true, true, 5), {}, ProxyKind::Http},
        {"socks 5", st(false, false, true, 5), {}, ProxyKind::Socks5},
        {"socks 4A", st(false, false, true, 41), {}, ProxyKind::Socks4A},
        {"socks 4", st(false, false, true, 4), {}, ProxyKind::Socks4},
        {"no version keeps the previous", st(false, false, true, 0), SocksVersion::V4A, ProxyKind::Socks4A},
        {"no version ever: direct", st(false, false, true, 0), {}, ProxyKind::Direct},
        {"nothing chosen", st(false, false, false, 5), {}, ProxyKind::Direct},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // version is read and written by buildRoute. A ticked version is stored in it, and an
        // empty tick reads it.
        std::optional<SocksVersion> version = r.before;
        const Route route = buildRoute(r.s, "hub.example", 2433, version);
        EXPECT_EQ(route.proxy, r.proxy);
        EXPECT_EQ(route.host, "hub.example");
        EXPECT_EQ(route.port, 2433);
        if (r.proxy != ProxyKind::Direct) {
            EXPECT_EQ(route.proxyHost, "proxy.local");
            EXPECT_EQ(route.proxyPort, 1080);
        }
    }
    // a version ticked once stays for later set-ups that tick none
    std::optional<SocksVersion> version;
    // This call goes direct because of nosocksproxy, yet it still stores the ticked version 5. The
    // next call, with none ticked, uses that version.
    buildRoute(st(true, false, false, 5), "h", 1, version);
    EXPECT_EQ(buildRoute(st(false, false, true, 0), "h", 1, version).proxy, ProxyKind::Socks5);
}

TEST(ChannelRoute, CredentialsOnlyWithAuthAndPortFromText) {
    ProxySettings s;
    s.usesocks = true;
    s.socksver5 = true;
    s.sserver = "p";
    s.susername = "u";
    s.spassword = "pw";
    s.sport = "abc";
    std::optional<SocksVersion> v;
    // Without useauth, the user and password are left empty even though they are set. A port text
    // that is not a number gives 0.
    Route r = buildRoute(s, "h", 1, v);
    EXPECT_EQ(r.proxyPort, 0);
    EXPECT_FALSE(r.proxyAuth);
    EXPECT_TRUE(r.proxyUser.isEmpty());
    EXPECT_TRUE(r.proxyPassword.isEmpty());
    s.useauth = true;
    s.sport = "3128";
    r = buildRoute(s, "h", 1, v);
    EXPECT_TRUE(r.proxyAuth);
    EXPECT_EQ(r.proxyUser, "u");
    EXPECT_EQ(r.proxyPassword, "pw");
    EXPECT_EQ(r.proxyPort, 3128);
    // Empty text, trailing letters, 70000, a negative and an exponent form all give port 0.
    for (const char *bad : {"", "8080x", "70000", "-1", "1e3"}) EXPECT_EQ(proxyPortOf(bad), 0) << bad;
}

TEST(ChannelNumbers, DatabaseIdMustBeADecimalWholeNumber) {
    // An optional sign followed by ASCII digits is accepted when the value fits a 32-bit int.
    EXPECT_EQ(parseWholeNumber("1234"), 1234);
    EXPECT_EQ(parseWholeNumber("-5"), -5);
    EXPECT_EQ(parseWholeNumber("+7"), 7);
    EXPECT_EQ(parseWholeNumber("2147483647"), 2147483647);
    // Spaces, hex, letters, a decimal point and 2147483648 all give no value.
    for (const char *bad : {"", " 12", "12 ", "0x1A", "$1A", "12a", "2147483648", "ERR", "1.5"})
        EXPECT_FALSE(parseWholeNumber(bad).has_value()) << bad;
}

// Whatever text holds the site's database id, names, masks, the shadow database and
// requests all carry one form of it; anything else is no id at all.
TEST(ChannelCommands, TheDatabaseIdHasOneForm) {
    // Unlike parseWholeNumber, surrounding spaces and leading zeros are allowed but any sign is
    // not. Only 1 to 2147483647 is a site id.
    const struct {
        const char *text;
        qlonglong id;  // 0: none
    } cases[] = {{"7", 7},  {" 7 ", 7}, {"07", 7},   {"0000000007", 7}, {"2147483647", 2147483647},
                 {"", 0},   {"0", 0},   {"00", 0},   {"-7", 0},         {"+7", 0},
                 {"7a", 0}, {"x5", 0},  {"1e3", 0},  {"2147483648", 0}, {"99999999999", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        zt::ActionValues v;
        v.databaseId = QString::fromLatin1(c.text);
        v.database = "opp1";
        EXPECT_EQ(zt::parseSiteDatabaseId(v.databaseId).value_or(0), c.id);
        // Without a valid id there is no shadow database name, so shadowDatabase throws.
        // requestValues passes the text on as it was given.
        if (c.id == 0) {
            EXPECT_THROW(v.shadowDatabase(), zt::Failure);
            EXPECT_EQ(v.requestValues().databaseId, v.databaseId);  // left for the session to refuse
            continue;
        }
        // A valid id is written back in its shortest decimal form, so 07 and 0000000007 both give
        // 7 in the shadow name and in requests.
        EXPECT_EQ(v.shadowDatabase(), "SYN_" + QString::number(c.id) + "_opp1");
        EXPECT_EQ(v.requestValues().databaseId, QString::number(c.id));
        EXPECT_TRUE(isSiteDatabaseId(v.requestValues().databaseId));
    }
    EXPECT_EQ(zt::parseSiteDatabaseId(QString::fromUtf8("\u0667")), std::nullopt);  // a digit, not an ASCII one
}

TEST(ChannelCommands, RequestsNeverCarryADatabaseIdThatIsNotOne) {
    // Only the shortest form passes: no sign, space or leading zero, within range, and nothing
    // after the digits, such as a CR LF that would begin another line.
    for (const char *good : {"1", "77", "2147483647"}) EXPECT_TRUE(isSiteDatabaseId(QString::fromLatin1(good))) << good;
    for (const char *bad : {"", "0", "-5", "+5", " 7", "7 ", "07", "1e3", "2147483648", "7\r\nDROP"})
        EXPECT_FALSE(isSiteDatabaseId(QString::fromLatin1(bad))) << bad;
    // Refused before anything is written (the session is not even connected).
    Session s(Route{}, 1000);
    RequestValues v;
    v.databaseId = "0";
    // Each command fails with the same message, which quotes the id as given.
    for (Command c : {Command::NewCheckZtLiveUser, Command::KreirajBazuITrigere, Command::Sinhronizuj}) {
        try {
            s.send(c, v);
            ADD_FAILURE() << "sent";
        } catch (const zt::Failure &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Neispravan Database ID: '0' !"));
        }
    }
}
