#include "core/secret.h"

#include "core/guard.h"
#include "support/testenv.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zt;

TEST(Secret, RoundTripWithAPrivateKeyMadeOnFirstUse) {
    test::TempAppEnv env;
    EXPECT_FALSE(QFile::exists(secretKeyPath()));
    const QString plain = QStringLiteral("tajna lozinka Š€");
    const QString stored = protectSecret(plain);
    EXPECT_TRUE(isProtectedSecret(stored));
    EXPECT_FALSE(stored.contains(QStringLiteral("tajna")));
    EXPECT_NE(protectSecret(plain), stored);  // fresh nonce every time
    EXPECT_EQ(unprotectSecret(stored), plain);
    EXPECT_EQ(unprotectSecret(protectSecret(QString())), QString());

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(secretKeyPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(secretKeyPath()).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // A plain value stored earlier reads as it is.
    EXPECT_FALSE(isProtectedSecret(QStringLiteral("plain")));
    EXPECT_EQ(unprotectSecret(QStringLiteral("plain")), QStringLiteral("plain"));
}

TEST(Secret, DamagedValueOrOtherKeyFailsWithoutShowingTheSecret) {
    QString stored;
    {
        test::TempAppEnv env;
        stored = protectSecret(QStringLiteral("geheim"));
        QString flipped = stored;
        // a character well inside the text: every one of its six bits counts (the last
        // character before "=" padding carries bits the decoder drops)
        const int at = flipped.size() / 2;
        flipped[at] = flipped[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        for (const QString &bad : {flipped, QStringLiteral("zts1:"), QStringLiteral("zts1:!!notbase64")}) {
            try {
                unprotectSecret(bad);
                ADD_FAILURE() << qPrintable(bad);
            } catch (const Failure &f) {
                EXPECT_FALSE(f.message().contains(QStringLiteral("geheim")));
            }
        }
    }
    test::TempAppEnv other;  // another user: no key, so nothing opens
    EXPECT_THROW(unprotectSecret(stored), Failure);
    EXPECT_FALSE(QFile::exists(secretKeyPath()));
}
