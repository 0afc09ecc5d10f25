/*
 * Tests free helper functions for sizes, remaining times, folders and hardware addresses, and the
 * ScopedTimer. Most tests run a table of inputs and expected texts through one function and print
 * the input on failure. The folder tests work in a QTemporaryDir of their own, so they leave
 * nothing behind and do not depend on each other.
 */
#include "helpers.h"

#include "logcapture.h"
#include "scopedtimer.h"

#include "testenvironment.h"
#include "qtprinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

#include <climits>
#include <thread>

namespace {

struct MemoryCase {
    double bytes;
    const char* text;
};

struct TimeCase {
    int seconds;
    const char* text;
};

struct EstimateCase {
    long long elapsedMs;
    long long done;
    long long total;
    const char* text;
};

struct HardwareAddressCase {
    const char* text;
    QByteArray bytes;
};

// ASSERT_TRUE returns only from this helper, which has to be void for that; the calling test
// records the failure but carries on.
void writeFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// Uses each entry's own path and does not resolve it, so a link appears under its own name and not
// under that of its target.
QStringList relativeNames(const QList<QFileInfo>& files, const QDir& root)
{
    QStringList names;
    for (const QFileInfo& file : files)
        names.append(root.relativeFilePath(file.filePath()));
    return names;
}

} // namespace

TEST(HelpersTest, FormatMemoryPicksTheUnitAndTwoDecimals)
{
    // One table serves the float, integer and double overloads, so its values are ones that a
    // float holds exactly. The unit changes at 1024, not 1000. GB is the largest, hence 4096.00
    // GB, and negative sizes stay in bytes.
    const MemoryCase cases[] = {
        {0, "0.00 B"},
        {512, "512.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048576, "1.00 MB"},
        {5.0 * 1073741824.0, "5.00 GB"},
        {4096.0 * 1073741824.0, "4096.00 GB"},
        {-2048, "-2048.00 B"},
    };
    for (const MemoryCase& c : cases) {
        EXPECT_EQ(formatMemory(static_cast<float>(c.bytes)), QString::fromUtf8(c.text)) << c.bytes;
        EXPECT_EQ(formatMemory(static_cast<long long>(c.bytes)), QString::fromUtf8(c.text)) << c.bytes;
        EXPECT_EQ(formatMemory(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
    }
}

TEST(HelpersTest, FormatToTimeRemainingPadsMinutesAndSeconds)
{
    // Only the leading unit goes without padding, and hours are not turned into days. INT_MAX is
    // 2147483647 seconds: 596523 hours take 2147482800 of them, and the other 847 make 14m 07s.
    const TimeCase cases[] = {
        {-5, ""},
        {0, ""},
        {1, "≈ 1s"},
        {59, "≈ 59s"},
        {60, "≈ 1m 00s"},
        {65, "≈ 1m 05s"},
        {3599, "≈ 59m 59s"},
        {3600, "≈ 1h 00m 00s"},
        {3661, "≈ 1h 01m 01s"},
        {360000, "≈ 100h 00m 00s"},
        {INT_MAX, "≈ 596523h 14m 07s"},
    };
    for (const TimeCase& c : cases)
        EXPECT_EQ(formatToTimeRemaining(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
    EXPECT_TRUE(formatToTimeRemaining(0).isNull());
}

TEST(HelpersTest, EstimateUsesTheWholeElapsedTimeAfterTheFirstSecondAndRoundsHalvesUp)
{
    // The estimate is elapsed time × amount left ÷ amount done, rounded to seconds at the end. For
    // 1999 ms with 10 of 100 done that is 1999 × 90 ÷ 10 = 17991 ms, so 18 s. In the last row 1000
    // × (2^63 − 2) does not fit into 64 bits, so the product must not be formed in a plain 64-bit
    // integer.
    const EstimateCase cases[] = {
        {999, 10, 100, ""},               // first second: too early to estimate
        {1000, 10, 100, "≈ 9s"},          // 90 left at 0.1 s each
        {1999, 10, 100, "≈ 18s"},         // the fraction of a second counts: not 9 s
        {2500, 50, 100, "≈ 3s"},          // 2.5 s rounds up
        {10000, 50, 100, "≈ 10s"},
        {3000, 4, 5, "≈ 1s"},             // 0.75 rounds up
        {1000, 2, 3, "≈ 1s"},             // 0.5 rounds up
        {1000, 100, 100, ""},             // done
        {1000, 0, 100, ""},               // nothing done yet
        {5000, 120, 100, ""},             // more than announced arrived
        {3600000, 1, 1LL << 40, "≈ 596523h 14m 07s"}, // beyond int: clamped, never wrapped
        // Sizes from a hostile index: the difference leaves 64 bits.
        {3600000, -(1LL << 62), std::numeric_limits<long long>::max(), ""},
        {1000, 1, std::numeric_limits<long long>::max(), "≈ 596523h 14m 07s"},
    };
    for (const EstimateCase& c : cases)
        EXPECT_EQ(formatToTimeRemaining(c.elapsedMs, c.done, c.total), QString::fromUtf8(c.text))
            << c.elapsedMs << " " << c.done << " " << c.total;
}

TEST(HelpersTest, SizeSumsStopAtTheLimitsInsteadOfWrapping)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    constexpr qint64 least = std::numeric_limits<qint64>::min();
    // The first two values are the operands, followed by their sum and their difference. In the
    // last row 0 − least would be 2^63, one more than a qint64 can hold, so the result stops at
    // most.
    const struct {
        qint64 a, b, sum, difference;
    } cases[] = {
        {1, 2, 3, -1},
        {most, 1, most, most - 1},
        {most - 5, 10, most, most - 15},
        {least, -1, least, least + 1},
        {-5, most, most - 5, least},
        {0, least, least, most},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturatingSubtract(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
}

TEST(HelpersTest, EstimateFromATimerNeedsAStartedTimer)
{
    // QElapsedTimer's elapsed time is undefined before start, so the helper has to recognise such
    // a timer instead of calculating with it.
    QElapsedTimer notStarted;
    EXPECT_TRUE(formatToTimeRemaining(notStarted, 1, 100).isEmpty());

    QElapsedTimer started;
    started.start();
    // Within its first second there is no estimate.
    if (started.elapsed() < 1000) {
        EXPECT_TRUE(formatToTimeRemaining(started, 1, 100).isEmpty());
    }
}

TEST(HelpersTest, ScanFolderListsFilesDepthFirstAndNeverFollowsLinks)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QDir root(temporary.path());

    QList<QFileInfo> files;
    scanFolder(files, root);
    EXPECT_TRUE(files.isEmpty());

    writeFile(root.filePath("top.txt"));
    writeFile(root.filePath(".hidden"));
    writeFile(root.filePath("a/one.txt"));
    writeFile(root.filePath("a/b/two.txt"));
    writeFile(root.filePath("c/three.txt"));
    // Points back to the root, so a scan that entered it would go round in circles. The link must
    // still be listed as an entry.
    ASSERT_TRUE(QFile::link(root.path(), root.filePath("a/loop")));
    ASSERT_TRUE(QFile::link(root.filePath("top.txt"), root.filePath("c/link.txt")));
    // Qt leaves broken links out of a listing unless system entries are asked for, so this one
    // would be missing under a plain file filter.
    ASSERT_TRUE(QFile::link(root.filePath("missing"), root.filePath("c/dangling")));

    scanFolder(files, root);
    const QStringList names = relativeNames(files, root);
    // Eight entries were made; the hidden file is the one left out.
    EXPECT_EQ(names.size(), 7) << names.join(", ").toStdString();
    for (const char* expected : {"top.txt", "a/one.txt", "a/loop", "a/b/two.txt", "c/three.txt", "c/link.txt",
                                 "c/dangling"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(expected))) << expected;
    EXPECT_FALSE(names.contains(".hidden"));
    // A folder's own entries come before those of its sub-folders.
    EXPECT_EQ(names.first(), "top.txt");
    EXPECT_LT(names.indexOf("a/one.txt"), names.indexOf("a/b/two.txt"));
}

TEST(HelpersTest, FolderWriteableTest)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    // The name that isFolderWriteable uses for its own trial file. It has to be the same here, or
    // the checks that the file is gone would prove nothing.
    const QString testFile = temporary.filePath("createtest.txt");

    EXPECT_TRUE(isFolderWriteable(temporary.path()));
    EXPECT_FALSE(QFile::exists(testFile));

    // A test file left behind by an earlier run is removed and counts as proof.
    writeFile(testFile);
    EXPECT_TRUE(isFolderWriteable(temporary.path()));
    EXPECT_FALSE(QFile::exists(testFile));

    writeFile(temporary.filePath("plainfile"));
    EXPECT_FALSE(isFolderWriteable(temporary.filePath("plainfile")));
    EXPECT_FALSE(isFolderWriteable(temporary.filePath("missing")));
}

// Only the folders above the last part of the path are wanted. Folders that already exist count as
// success, so the call can be repeated; a plain file in the place of a parent makes it fail.
TEST(HelpersTest, CreateFoldersForFileMakesEveryMissingParent)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());

    EXPECT_TRUE(createFoldersForFile(temporary.filePath("x/y/z/file.bin")));
    EXPECT_TRUE(QFileInfo(temporary.filePath("x/y/z")).isDir());
    EXPECT_TRUE(createFoldersForFile(temporary.filePath("x/y/z/file.bin")));

    writeFile(temporary.filePath("blocker"));
    EXPECT_FALSE(createFoldersForFile(temporary.filePath("blocker/inner/file.bin")));
}

TEST(HelpersTest, ParseHardwareAddressGivesOneBytePerDigitPair)
{
    // Colon, hyphen and dot all separate pairs, even mixed in one address, and either letter case
    // is accepted. A single bad digit empties the whole result: "zz:00" does not yield the valid
    // second byte.
    const HardwareAddressCase cases[] = {
        {"", QByteArray()},
        {"abc", QByteArray()},
        {"0a:1b:2c", QByteArray::fromHex("0a1b2c")},
        {"0A-1B-2C", QByteArray::fromHex("0a1b2c")},
        {"00.1a:2B-3c", QByteArray::fromHex("001a2b3c")},
        {"f0:0d:be:ef:00:01", QByteArray::fromHex("f00dbeef0001")},
        {"zz:00", QByteArray()},
    };
    for (const HardwareAddressCase& c : cases)
        EXPECT_EQ(ParseHardwareAddress(QString::fromLatin1(c.text)), c.bytes) << c.text;

    EXPECT_EQ(hexDigitValue(QLatin1Char('0')), 0);
    EXPECT_EQ(hexDigitValue(QLatin1Char('F')), 15);
    // −1 marks a character that is not a hex digit; 0 could not, as it is the value of '0'.
    EXPECT_EQ(hexDigitValue(QLatin1Char('g')), -1);
}

TEST(HelpersTest, ScopedTimerNamesTheThreadItRanOn)
{
    LogCapture log;
    { ScopedTimer timer("index parse"); }
    // The timer logs when it is destroyed, at the end of the thread's function. Joining at once
    // fixes the order of the two lines and has the second one captured before messages is read.
    std::thread([] { ScopedTimer timer("bundle unpack"); }).join();
    const QStringList lines = log.messages();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("index parse :")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("on main thread")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("bundle unpack :")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith("on background thread")) << lines[1].toStdString();
}
