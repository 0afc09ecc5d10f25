/*
 * Feeds known messages to Md5Digest in pieces of different sizes and expects the same digest each
 * time, then checks that asking for the result fixes it.
 */
#include "md5digest.h"

#include <QCryptographicHash>
#include <QList>

#include <gtest/gtest.h>

namespace {

struct Vector {
    const char* name;
    QByteArray data;
    const char* md5;
};

TEST(Md5DigestTest, KnownDigestsWhateverTheStepsTheBytesComeIn)
{
    const QByteArray million(1000000, 'a');
    const QList<Vector> vectors = {
        {"nothing", QByteArray(), "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", QByteArrayLiteral("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {"a million a", million, "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Vector& vector : vectors) {
        // The sizes fall below, beside and on MD5's 64-byte block; 1 << 30 passes each input in
        // one call. Empty data skips the loop, so its digest is asked without any addData().
        for (const int step : {1, 7, 64, 65536, 1 << 30}) {
            Md5Digest digest;
            for (int at = 0; at < vector.data.size(); at += step)
                digest.addData(vector.data.constData() + at, qMin(step, vector.data.size() - at));
            EXPECT_EQ(digest.hexResult(), QLatin1String(vector.md5)) << vector.name << " in steps of " << step;
        }
    }
}

TEST(Md5DigestTest, TheResultStaysWhatItWasOnceAsked)
{
    Md5Digest digest;
    digest.addData("abc", 3);
    const QString first = digest.hexResult();
    // Bytes added after hexResult() must be ignored.
    digest.addData("more", 4);
    EXPECT_EQ(digest.hexResult(), first);
    EXPECT_EQ(first, QString::fromLatin1(QCryptographicHash::hash("abc", QCryptographicHash::Md5).toHex()));
}

} // namespace
