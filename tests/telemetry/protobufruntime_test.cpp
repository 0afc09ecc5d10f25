/*
 * Checks that the Protobuf version reported at run time equals the one in the headers this test
 * was compiled with.
 */
#include "protobufruntime.h"

#include <google/protobuf/stubs/common.h>

#include <QRegularExpression>

#include <gtest/gtest.h>

TEST(ProtobufRuntime, AcceptsTheLinkedLibraryAndReportsItsVersion)
{
    ProtobufRuntime::verifyVersion(); // ends the process on a mismatch

    const QString version = ProtobufRuntime::version();
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)$")).match(version);
    ASSERT_TRUE(match.hasMatch()) << version.toStdString();
    // Packs the three parts the way the macro does: 3.21.12 becomes 3021012.
    const int number = match.captured(1).toInt() * 1000000 + match.captured(2).toInt() * 1000 + match.captured(3).toInt();
    EXPECT_EQ(number, GOOGLE_PROTOBUF_VERSION);
}
