// Shared pieces of the hub tests: a started hub with one replication account
// (rep1/secret) and one DOVozo account (zt1/pw1) allowed database id 7 and given the
// DOVozo database opp12009.
#pragma once

#include "support/hubprocess.h"
#include "support/testenv.h"

#include <QThread>
#include <gtest/gtest.h>

namespace zt::test {

inline std::unique_ptr<HubProcess> startHub(const QString &tag, const QMap<QString, QString> &settings = {}) {
    auto hub = std::make_unique<HubProcess>(tag);
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) hub->set(it.key(), it.value());
    EXPECT_EQ(hub->cli({QStringLiteral("add-replication-account"), QStringLiteral("rep1"), QStringLiteral("secret")}), 0);
    EXPECT_EQ(hub->cli({QStringLiteral("add-dovozo-account"), QStringLiteral("zt1"), QStringLiteral("pw1")}), 0);
    EXPECT_EQ(hub->cli({QStringLiteral("allow-database"), QStringLiteral("zt1"), QStringLiteral("7"),
                        QStringLiteral("--dovozo-database"), QStringLiteral("opp12009")}),
              0);
    QString error;
    EXPECT_TRUE(hub->start(&error)) << error.toStdString();
    return hub;
}

// Both account checks, as the client runs them before the requests without passwords.
inline void login(HubProcess &hub, const QByteArray &rep = "rep1", const QByteArray &zt = "zt1") {
    ASSERT_EQ(hubRequest(hub.port(), {"checkreppuser", rep, "secret"}).lines, QStringList{"OK"});
    ASSERT_EQ(hubRequest(hub.port(), {"newcheckztliveuser", zt, "pw1", "7"}).lines, QStringList{"OK"});
}

// The reply once the hub has noticed that other connections ended (it learns of a
// close on its own threads, a moment after the client's close returns).
inline QStringList replyAfterCloses(quint16 port, const QList<QByteArray> &request, const QStringList &want) {
    QStringList reply;
    for (int i = 0; i < 200 && reply != want; ++i) {
        if (i) QThread::msleep(50);
        reply = hubRequest(port, request).lines;
    }
    return reply;
}

// A rule file line as the client's database server writes it.
inline QString ruleLine(const QString &table, int sendrcv, int dotable, const QString &uslov = QStringLiteral("\\N"),
                        const QString &live = QStringLiteral("opp12009")) {
    return QStringLiteral("zt1\trep1\t7\t%1\t%2\t%3\t%4\t%5\n").arg(live, table).arg(sendrcv).arg(dotable).arg(uslov);
}

inline QList<QByteArray> withLength(QList<QByteArray> head, const QByteArray &payload, const QByteArray &last) {
    head << QByteArray::number(payload.size()) << last;
    return head;
}

}  // namespace zt::test
