// The hostile server tests' fixture: the exchange against a fresh line peer per case
// with short read time-outs, a business table to guard, and the process's resident
// memory for the bounds.
#pragma once

#include "exchange_fixture.h"

namespace zt::test {

// What endless data is sent in.
inline const QByteArray kChunk(65536, 'x');

struct HostileServer : ExchangeFixture {
    std::unique_ptr<LinePeer> server;  // a fresh peer per case: no script outlives its case

    void SetUp() override {
        ExchangeFixture::SetUp();
        readTimeoutMs = 1000;
        action->openRequest = [this](link::Command) {
            link::Route route;
            route.host = QStringLiteral("127.0.0.1");
            route.port = server->port();
            auto s = std::make_unique<link::Session>(route, readTimeoutMs, 3000);
            s->connect();
            return s;
        };
        auto app = connectTestDb(db);
        app->exec(QStringLiteral("create table artikli (id int primary key, naziv varchar(20))"));
        app->exec(QStringLiteral("insert into artikli values (1, 'kafa')"));
    }
    void accounts() {
        server->add(LinePeer::answer(1, "OK\r\n"));
        server->add(LinePeer::answer(3, "OK\r\n"));
        server->add(LinePeer::answer(4, "OK\r\n"));
    }
    void quietDialogue() { server->add(LinePeer::answer(7, "####\r\n")); }
    void fileList(const QList<QByteArray> &names) {
        QByteArray list;
        for (const QByteArray &n : names) list += n + "\r\n";
        server->add(LinePeer::answer(7, list + "####\r\n"));
    }
};

}  // namespace zt::test
