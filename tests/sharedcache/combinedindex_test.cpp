/*
 * Runs the code that merges the binary, prefetch and resource indexes of a server into one share,
 * and checks the entries, their order, the error count and the log. A test gives the kal server
 * its indexes in memory or on disk, then asks for the share by name. While the binary index is
 * absent the lookup pauses and tries again, and the fixture's pause counter and hook let a test
 * follow the attempts. Entries come out in the order binary, prefetch, resource, and a name
 * already present is not added again.
 */
#include "combinedindex.h"

#include "cachefixture.h"
#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "servermanager.h"
#include "servers.h"

#include <gtest/gtest.h>

namespace {

ServerManager* kal()
{
    return Servers::instance()->getServer(QStringLiteral("kal"));
}

// Keeps the order of the entries, so the comparisons check the merge order too. The index is
// dereferenced unchecked and must not be null.
QStringList cachedNames(const IndexPtr& index)
{
    QStringList names;
    for (const auto& entry : index->entries)
        names.append(entry->cachedName);
    return names;
}

class CombinedIndexTest : public ::testing::Test
{
protected:
    // With one entry in each of these two indexes, both in memory, only the binary index is left
    // to decide the outcome of a test.
    void giveKalItsOptionalIndexes()
    {
        kal()->setPrefetchIndex(CacheFixture::index({{"pp/prefetch", "11"}}));
        kal()->setResourceIndex(CacheFixture::index({{"rr/resource", "22"}}));
    }

    CacheFixture fixture;
};

} // namespace

TEST_F(CombinedIndexTest, BinaryIndexThatArrivesByTheThirdAttemptIsTakenFromMemory)
{
    giveKalItsOptionalIndexes();
    // The pause is counted before the hook runs. Attempt one fails, pause one; attempt two fails,
    // pause two, in which the index is set; attempt three finds it, so the count stays at 2.
    fixture.pauseHook = [this](int milliseconds) {
        EXPECT_EQ(milliseconds, 300);
        if (fixture.pauses == 2)
            kal()->setIndex(CacheFixture::index({{"bb/binary", "33"}}));
    };
    LogCapture log;
    const CombinedIndex share = getCombinedIndexForServer(QStringLiteral("kal"));
    EXPECT_EQ(fixture.pauses.load(), 2);
    EXPECT_EQ(share.errorCount, 0);
    EXPECT_EQ(cachedNames(share.index), QStringList({"bb/binary", "pp/prefetch", "rr/resource"}));
    EXPECT_EQ(log.count(QStringLiteral("Combining Indexes - Using kal binary index from memory, 1 entries")), 1)
        << log.joined().toStdString();
}

TEST_F(CombinedIndexTest, WithoutABinaryIndexTheOtherIndexesStillCount)
{
    giveKalItsOptionalIndexes();
    LogCapture log;
    const CombinedIndex share = getCombinedIndexForServer(QStringLiteral("kal"));
    // Ten pauses lie between eleven attempts. The missing index then costs one error, and the
    // other two are still merged.
    EXPECT_EQ(fixture.pauses.load(), 10);
    EXPECT_EQ(share.errorCount, 1);
    EXPECT_EQ(cachedNames(share.index), QStringList({"pp/prefetch", "rr/resource"}));
    EXPECT_TRUE(log.joined().contains(QStringLiteral("Combining Indexes - Couldn't get binary index for kal")))
        << log.joined().toStdString();
}

TEST_F(CombinedIndexTest, IndexesFromDiskAreTheFallback)
{
    kal()->setCurrentIndex(CacheFixture::index({{"bb/binary", "33"}}));
    kal()->setCurrentPrefetchIndex(CacheFixture::index({{"pp/prefetch", "11"}}));
    // The two resource files share rr/both, so 2 + 2 entries with 1 conflict give the 3 entries
    // expected below.
    CacheFixture::write(Paths::getClientResourceIndexFile(QStringLiteral("kal")),
                        CacheFixture::indexText({{"rr/common", "1"}, {"rr/both", "2"}}));
    CacheFixture::write(Paths::getClientPlatformSpecificResourceIndexFile(QStringLiteral("kal")),
                        CacheFixture::indexText({{"rr/both", "2"}, {"rr/platform", "3"}}));
    LogCapture log;
    const CombinedIndex share = getCombinedIndexForServer(QStringLiteral("kal"));
    EXPECT_EQ(share.errorCount, 0);
    EXPECT_EQ(fixture.pauses.load(), 5);
    EXPECT_EQ(cachedNames(share.index),
              QStringList({"bb/binary", "pp/prefetch", "rr/common", "rr/both", "rr/platform"}));
    for (const char* line : {"Combining Indexes - Using kal binary index from disk, 1 entries",
                             "Combining Indexes - Using kal prefetch index from disk, 1 entries",
                             "Combining Indexes - Using kal resource index from disk, 3 entries",
                             "Combined common resource index (2 entries) with platform specific resource index "
                             "(2 entries), conflicts: 1"})
        EXPECT_EQ(log.count(QString::fromLatin1(line)), 1) << line << "\n" << log.joined().toStdString();
}

TEST_F(CombinedIndexTest, AFileNamedTwiceIsInTheShareOnceAndCountsAsAConflict)
{
    kal()->setIndex(CacheFixture::index({{"aa/same", "1"}, {"aa/binary", "2"}}));
    kal()->setPrefetchIndex(CacheFixture::index({{"aa/same", "1"}, {"aa/prefetch", "3"}}));
    // An empty index is present but adds nothing, so the total is 2 + 2 - 1 = 3.
    kal()->setResourceIndex(CacheFixture::index({}));
    LogCapture log;
    const CombinedIndex share = getCombinedIndexForServer(QStringLiteral("kal"));
    EXPECT_EQ(cachedNames(share.index), QStringList({"aa/same", "aa/binary", "aa/prefetch"}));
    EXPECT_EQ(log.count(QStringLiteral("Combining Indexes - Merged prefetch index. 1 conflicts, 3 entries total")), 1)
        << log.joined().toStdString();
}

TEST_F(CombinedIndexTest, ABuildNumberNamesALauncherBuildAndAnythingElseAServer)
{
    fixture.setPendingLauncherBuild(QStringLiteral("2400000"), {{"la/file", "1"}});
    kal()->setIndex(CacheFixture::index({{"kk/file", "2"}}));
    giveKalItsOptionalIndexes();

    struct Case {
        const char* name;
        int errorCount;
        QStringList entries;
    };
    const Case cases[] = {
        {"2400000", 0, {"la/file"}},
        // A valid build number whose index is not there: 11 attempts.
        {"2400001", 1, {}},
        {"kal", 0, {"kk/file", "pp/prefetch", "rr/resource"}},
        // Below 1000000 it is no build number: a server key, and no server has it.
        {"999999", 3, {}},
    };
    for (const Case& c : cases) {
        const CombinedIndex share = getCombinedIndexForServerOrUpdate(QString::fromLatin1(c.name));
        EXPECT_EQ(share.errorCount, c.errorCount) << c.name;
        // A failed lookup must still give an index, empty but not null, because cachedNames
        // dereferences it.
        ASSERT_TRUE(share.index) << c.name;
        EXPECT_EQ(cachedNames(share.index), c.entries) << c.name;
    }
}

TEST_F(CombinedIndexTest, CombiningAddsErrorsAndStartsFromAnEmptyIndex)
{
    CombinedIndex into;
    combineIndices(into, {1, CacheFixture::index({{"aa/one", "1"}, {"aa/two", "2"}})});
    combineIndices(into, {2, CacheFixture::index({{"aa/two", "2"}, {"aa/three", "3"}})});
    // A share without an index is accepted and leaves the entries as they are. The errors add up
    // to 1 + 2 + 0 = 3.
    combineIndices(into, {0, IndexPtr()});
    EXPECT_EQ(into.errorCount, 3);
    ASSERT_TRUE(into.index);
    EXPECT_EQ(cachedNames(into.index), QStringList({"aa/one", "aa/two", "aa/three"}));
}
