/*
 * Runs a copier that installs index entries from a cache folder into a staging folder, and checks
 * the files, links, modes, return code and telemetry it leaves. A case fills the fixture's index,
 * then starts the copier through runTask, which uses the thread pool and waits for a signal, or
 * runCopyFiles, which takes the result of a direct call. Many cases loop over both with runs();
 * index, folders and recorded telemetry carry over between the rounds, so a round clears or
 * restores what the next one needs. Expected codes are 0 for success, 3 for a failed link, 4 for a
 * running client that does not verify, 5 for a missing or corrupt source and 6 for a failed copy
 * or refused file path.
 */
#include "copier.h"

#include "clientintegrity.h"
#include "clientprocesses.h"
#include "copiertelemetry.h"
#include "heldcopieritems.h"
#include "logcapture.h"
#include "paths.h"
#include "qtprinters.h"
#include "stagingfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// One telemetry report as a plain value, so that a case can compare a whole list of reports, or
// the last one, in a single expectation.
struct Failure {
    unsigned code;
    QString fileName;
    QUuid updateId;
    bool operator==(const Failure& other) const
    {
        return code == other.code && fileName == other.fileName && updateId == other.updateId;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Failure. Without it a failed comparison would print raw bytes instead of code, name and id.
void PrintTo(const Failure& failure, std::ostream* out)
{
    *out << failure.code << " " << failure.fileName.toStdString() << " " << failure.updateId.toString().toStdString();
}

// Collects the telemetry reports, which come from pool threads.
class TelemetryRecorder
{
public:
    // The sink keeps a bare pointer to this recorder and may be called from several threads at
    // once, hence the lock around the append.
    TelemetryRecorder()
    {
        CopierTelemetry::setCopierFailedSink([this](unsigned code, const QString& fileName, const QUuid& updateId) {
            QMutexLocker lock(&m_mutex);
            m_failures.append({code, fileName, updateId});
        });
    }
    // An empty function takes the sink's place, since the old one would point at a destroyed
    // recorder.
    ~TelemetryRecorder() { CopierTelemetry::setCopierFailedSink({}); }

    // Returns a copy made under the lock, so the caller can look through it while pool threads
    // still append to the original.
    QList<Failure> failures() const
    {
        QMutexLocker lock(&m_mutex);
        return m_failures;
    }

private:
    // Mutable because failures() is const and still has to lock it.
    mutable QMutex m_mutex;
    QList<Failure> m_failures;
};

// Returns the permission bits of what the path leads to, as stat follows links, or -1 if it cannot
// be read; no real mode equals -1. The mask 07777 keeps the set-user-id and set-group-id bits too,
// so a file left at 06755 does not pass for 0755.
int permissionsOf(const QString& path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

class CopierTest : public ::testing::Test
{
protected:
    // Runs the copier as a scheduled task would: on the pool, ending with
    // one finished signal.
    int runTask()
    {
        Copier copier(fixture.index(), StagingFixture::server, updateId);
        // Both spies have to be connected before go(), or a signal sent early in the run would be
        // missed.
        QSignalSpy finished(&copier, &Task::finished);
        QSignalSpy progress(&copier, &Copier::progressUpdate);
        copier.go();
        // The run may have ended before go() returned. wait() looks for a further signal, so
        // calling it then would sit out the whole minute and fail.
        if (finished.isEmpty()) {
            EXPECT_TRUE(finished.wait(60000));
        }
        EXPECT_EQ(finished.count(), 1);
        // last() must not be called on an empty list, so a run without progress leaves an empty
        // QVariantList for the case to notice.
        lastProgress = progress.isEmpty() ? QVariantList() : progress.last();
        progressCount = progress.count();
        return copier.getErrorCode();
    }

    // Calls copyFiles() and takes its return value as the result. The copier must hold the same
    // code afterwards and must not have sent finished, which belongs to the task way of running.
    int runCopyFiles()
    {
        Copier copier(fixture.index(), StagingFixture::server, updateId);
        QSignalSpy finished(&copier, &Task::finished);
        const int code = copier.copyFiles();
        EXPECT_EQ(copier.getErrorCode(), code);
        EXPECT_TRUE(finished.isEmpty());
        return code;
    }

    // Both ways of running must agree wherever the Part has them agree.
    using Run = int (CopierTest::*)();
    // Pairs a name for SCOPED_TRACE with a member pointer, which a case calls as
    // (this->*run.second)(). A failure inside the loop then tells which way of running it came
    // from.
    static std::vector<std::pair<const char*, Run>> runs()
    {
        return {{"task", &CopierTest::runTask}, {"copyFiles", &CopierTest::runCopyFiles}};
    }

    // Lists staged paths containing vyrcopy- or vyrlink-. Cases expect none after a run, whether
    // it succeeded or failed.
    QStringList leftovers() const
    {
        return StagingFixture::tree(fixture.stagingFolder()).filter(QRegularExpression("vyr(copy|link)-"));
    }

    // GoogleTest builds a new fixture object for each test, so index, reports and id start fresh
    // there, but not between the rounds of a loop inside one test.
    StagingFixture fixture;
    TelemetryRecorder telemetry;
    // A random id for each test ties a report to the copiers this test started.
    const QUuid updateId = QUuid::createUuid();
    // Set by runTask only; after runCopyFiles these two still hold the values of an earlier task
    // run.
    QVariantList lastProgress;
    int progressCount = 0;
};

} // namespace

TEST_F(CopierTest, FreshInstallCopiesFilesAppliesModesAndMakesLinks)
{
    // 3 * 1024 * 1024 + 17 is 3145745 bytes, an odd number, so copying with a buffer of any even
    // size ends on a partial block.
    QByteArray large(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    // The bytes vary with their position. The cast keeps the product unsigned, where overflow
    // wraps by definition; it passes 32 bits from i = 542363 on, well within the loop.
    for (int i = 0; i < large.size(); ++i)
        large[i] = char((quint32(i) * 7919u) >> 3);
    fixture.addFile("Vyr.app/Contents/MacOS/vyrclient", "binary", 0755);
    fixture.addFile("Vyr.app/Contents/Resources/big.dat", large, 0644);
    fixture.addFile("Vyr.app/Contents/Resources/empty", QByteArray(), 0600);
    // Set-user-id and set-group-id from downloaded data are not applied.
    fixture.addFile("Vyr.app/Contents/MacOS/helper", "helper", 06755);
    fixture.addFile("Vyr.app/Contents/Frameworks/A/lib.dylib", "library", 0644);
    // A link's mode would land on its target, which keeps its own.
    fixture.addLink("Vyr.app/Contents/Frameworks/Current", "Vyr.app/Contents/Frameworks/A", 0700);
    fixture.addLink("Vyr.app/Contents/lib.dylib", "Vyr.app/Contents/Frameworks/A/lib.dylib", 0600);

    ASSERT_EQ(runTask(), 0);

    EXPECT_EQ(StagingFixture::read(fixture.staged("Vyr.app/Contents/MacOS/vyrclient")), "binary");
    EXPECT_EQ(StagingFixture::read(fixture.staged("Vyr.app/Contents/Resources/big.dat")), large);
    EXPECT_EQ(StagingFixture::read(fixture.staged("Vyr.app/Contents/Resources/empty")), QByteArray());
    EXPECT_EQ(permissionsOf(fixture.staged("Vyr.app/Contents/MacOS/vyrclient")), 0755);
    // This also proves that the empty file was created, since permissionsOf gives -1 for a path
    // that is not there.
    EXPECT_EQ(permissionsOf(fixture.staged("Vyr.app/Contents/Resources/empty")), 0600);
    EXPECT_EQ(permissionsOf(fixture.staged("Vyr.app/Contents/MacOS/helper")), 0755);
    // This file is the target of the link with mode 0600. Setting that mode through the link would
    // have turned the 0644 here into 0600.
    EXPECT_EQ(permissionsOf(fixture.staged("Vyr.app/Contents/Frameworks/A/lib.dylib")), 0644);
    EXPECT_EQ(StagingFixture::linkTarget(fixture.staged("Vyr.app/Contents/Frameworks/Current")),
              fixture.staged("Vyr.app/Contents/Frameworks/A"));
    EXPECT_EQ(StagingFixture::linkTarget(fixture.staged("Vyr.app/Contents/lib.dylib")),
              fixture.staged("Vyr.app/Contents/Frameworks/A/lib.dylib"));
    // Reads through the folder link, so the link must not only hold the right text but also
    // resolve.
    EXPECT_EQ(StagingFixture::read(fixture.staged("Vyr.app/Contents/Frameworks/Current/lib.dylib")), "library");
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_TRUE(telemetry.failures().isEmpty());

    // The pool's progress reports are thinned out; the last one always comes.
    EXPECT_GE(progressCount, 1);
    // A report carries the fraction done and a label. The size is asserted first because at() must
    // not go past the end of the list.
    ASSERT_EQ(lastProgress.size(), 2);
    EXPECT_FLOAT_EQ(lastProgress.at(0).toFloat(), 1.0f);
    EXPECT_EQ(lastProgress.at(1).toString(), "Copying files");
}

TEST_F(CopierTest, UnchangedClientIsNotWrittenAgain)
{
    fixture.addFile("Vyr.app/Contents/MacOS/vyrclient", "binary", 0755);
    fixture.addFile("Vyr.app/Contents/Resources/data", "data", 0644);
    // A checksum's letter case carries no meaning.
    fixture.index()->entries.last()->md5 = fixture.index()->entries.last()->md5.toUpper();
    fixture.addLink("Vyr.app/Contents/link", "Vyr.app/Contents/Resources/data");

    // The second round starts on the tree the first one left, so even its first run finds the
    // client installed.
    for (const auto& run : runs()) {
        SCOPED_TRACE(run.first);
        ASSERT_EQ((this->*run.second)(), 0);
        // Moves the tree's times back before the snapshot, so a file rewritten with the same bytes
        // shows up even if the file system's clock steps are coarse.
        TreeSnapshot::backdate(fixture.stagingFolder());
        const TreeSnapshot before = TreeSnapshot::of(fixture.stagingFolder());

        ASSERT_EQ((this->*run.second)(), 0);
        EXPECT_EQ(TreeSnapshot::of(fixture.stagingFolder()).changedSince(before), QStringList());
    }
}

TEST_F(CopierTest, OnlyTheChangedFileIsReplaced)
{
    fixture.addFile("Vyr.app/Contents/MacOS/vyrclient", "binary", 0755);
    fixture.addFile("Vyr.app/Contents/Resources/data", "data", 0644);
    fixture.addLink("Vyr.app/Contents/link", "Vyr.app/Contents/Resources/data");

    for (const auto& run : runs()) {
        SCOPED_TRACE(run.first);
        ASSERT_EQ((this->*run.second)(), 0);
        StagingFixture::write(fixture.staged("Vyr.app/Contents/Resources/data"), "damaged by the user");
        // A link that leads elsewhere is put right too.
        QFile::remove(fixture.staged("Vyr.app/Contents/link"));
        QFile::link(fixture.staged("Vyr.app/Contents/MacOS/vyrclient"), fixture.staged("Vyr.app/Contents/link"));
        // Done after the damage, so the snapshot already contains it and only the repair counts as
        // a change.
        TreeSnapshot::backdate(fixture.stagingFolder());
        const TreeSnapshot before = TreeSnapshot::of(fixture.stagingFolder());

        ASSERT_EQ((this->*run.second)(), 0);
        EXPECT_EQ(StagingFixture::read(fixture.staged("Vyr.app/Contents/Resources/data")), "data");
        EXPECT_EQ(StagingFixture::linkTarget(fixture.staged("Vyr.app/Contents/link")),
                  fixture.staged("Vyr.app/Contents/Resources/data"));
        QStringList changed = TreeSnapshot::of(fixture.stagingFolder()).changedSince(before);
        changed.sort();
        // The two folders are listed because replacing an entry changes the times of the folder
        // holding it; overwriting data in place would leave Resources unchanged. MacOS and
        // vyrclient are absent, so the intact file was not touched.
        EXPECT_EQ(changed, QStringList({"Vyr.app/Contents", "Vyr.app/Contents/Resources",
                                        "Vyr.app/Contents/Resources/data", "Vyr.app/Contents/link"}));
        EXPECT_EQ(leftovers(), QStringList());
    }
}

// Only the task way is run here, as copyFiles behaves differently after a failure: it goes no
// further.
TEST_F(CopierTest, MissingSourceGivesFiveAndTheOtherItemsAreStillInstalled)
{
    const QString missing = fixture.addMissingFile("Vyr.app/Contents/Resources/missing", "never downloaded");
    fixture.addFile("Vyr.app/Contents/Resources/present", "present");
    fixture.addLink("Vyr.app/Contents/link", "Vyr.app/Contents/Resources/present");

    LogCapture log;
    EXPECT_EQ(runTask(), 5);
    EXPECT_EQ(StagingFixture::read(fixture.staged("Vyr.app/Contents/Resources/present")), "present");
    EXPECT_FALSE(QFileInfo::exists(fixture.staged("Vyr.app/Contents/Resources/missing")));
    // Links wait for a complete install.
    EXPECT_EQ(StagingFixture::linkTarget(fixture.staged("Vyr.app/Contents/link")), QString());
    // The report names the source by its name in the cache, as addMissingFile returned it, not by
    // its place in the staging folder.
    EXPECT_EQ(telemetry.failures(), QList<Failure>({{5, missing, updateId}}));
    // The two filters keep messages that have both the text and the full cached path; a size of 1
    // means the problem was logged once.
    EXPECT_EQ(log.messages().filter("Source file does not exist: ").filter(fixture.cached(missing)).size(), 1);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(CopierTest, CopyFilesStopsAtTheFirstFailure)
{
    fixture.addMissingFile("Vyr.app/Contents/Resources/missing", "never downloaded");
    fixture.addFile("Vyr.app/Contents/Resources/later", "later");

    // The missing file stands first in the index, so the good one after it is never reached and a
    // single report is sent.
    EXPECT_EQ(runCopyFiles(), 5);
    EXPECT_FALSE(QFileInfo::exists(fixture.staged("Vyr.app/Contents/Resources/later")));
    EXPECT_EQ(telemetry.failures().size(), 1);
}

TEST_F(CopierTest, CorruptCachedSourceIsRemovedAndNeverInstalled)
{
    for (const auto& run : runs()) {
        SCOPED_TRACE(run.first);
        // Without this the second round would add another entry for the same path. addFile also
        // has to put the source back, since the first round ends with it removed from the cache.
        fixture.index()->entries.clear();
        const QString corrupt = fixture.addFile("Vyr.app/Contents/MacOS/vyrclient", "the real client", 0755);
        // Overwrites the cached bytes after the entry was made, so they no longer match its
        // checksum.
        StagingFixture::write(fixture.cached(corrupt), "bytes that went bad on disk");
        // An earlier install of the file stays as it was.
        StagingFixture::write(fixture.staged("Vyr.app/Contents/MacOS/vyrclient"), "old client");

        EXPECT_EQ((this->*run.second)(), 5);
        EXPECT_FALSE(QFileInfo::exists(fixture.cached(corrupt)));
        EXPECT_EQ(StagingFixture::read(fixture.staged("Vyr.app/Contents/MacOS/vyrclient")), "old client");
        EXPECT_EQ(leftovers(), QStringList());
        // Reports of both rounds pile up in the recorder, so the latest is the one to compare. The
        // extra parentheses keep the macro from splitting the braces at their commas.
        EXPECT_EQ(telemetry.failures().last(), (Failure{5, corrupt, updateId}));
    }
}

// The failing link stands before the good one, so the second link shows that the run went on,
// while the code stays that of the failure.
TEST_F(CopierTest, LinkWhoseFolderIsMissingGivesThreeAndTheOtherLinksAreMade)
{
    fixture.addFile("Vyr.app/Contents/data", "data");
    fixture.addLink("Vyr.app/Nowhere/link", "Vyr.app/Contents/data");
    fixture.addLink("Vyr.app/Contents/link", "Vyr.app/Contents/data");

    for (const auto& run : runs()) {
        SCOPED_TRACE(run.first);
        EXPECT_EQ((this->*run.second)(), 3);
        // The copier must not create a folder just to hold a link.
        EXPECT_FALSE(QFileInfo::exists(fixture.staged("Vyr.app/Nowhere")));
        EXPECT_EQ(StagingFixture::linkTarget(fixture.staged("Vyr.app/Contents/link")),
                  fixture.staged("Vyr.app/Contents/data"));
        // For a link the report carries the entry's sym: name, which holds the target and not the
        // link's own path.
        EXPECT_EQ(telemetry.failures().last(), (Failure{3, "sym:app:/Vyr.app/Contents/data", updateId}));
    }
}

TEST_F(CopierTest, FileOrLinkAtALinkPathIsReplaced)
{
    fixture.addFile("Vyr.app/Contents/data", "data");
    fixture.addLink("Vyr.app/Contents/was-a-file", "Vyr.app/Contents/data");
    fixture.addLink("Vyr.app/Contents/was-a-link", "Vyr.app/Contents/data");
    StagingFixture::write(fixture.staged("Vyr.app/Contents/was-a-file"), "stale");
    // The old link leads to a folder, so a replacement that followed it would land inside the
    // cache folder instead of taking the link's place.
    QFile::link(fixture.cacheFolder(), fixture.staged("Vyr.app/Contents/was-a-link"));

    EXPECT_EQ(runTask(), 0);
    EXPECT_EQ(StagingFixture::linkTarget(fixture.staged("Vyr.app/Contents/was-a-file")),
              fixture.staged("Vyr.app/Contents/data"));
    EXPECT_EQ(StagingFixture::linkTarget(fixture.staged("Vyr.app/Contents/was-a-link")),
              fixture.staged("Vyr.app/Contents/data"));
    EXPECT_EQ(leftovers(), QStringList());
}

// The pool may finish a later failure before an earlier one, so the code must depend on the place
// in the index and not on timing. With the missing source first the result is 5, with the blocked
// copy first it is 6.
TEST_F(CopierTest, FirstFailureInIndexOrderDecides)
{
    // A file where the item's folder should be makes the copy fail with 6.
    struct Case {
        const char* name;
        bool missingFirst;
        int expected;
    };
    const Case cases[] = {{"missing source first", true, 5}, {"failed copy first", false, 6}};
    for (const Case& c : cases) {
        for (const auto& run : runs()) {
            SCOPED_TRACE(std::string(c.name) + " " + run.first);
            fixture.index()->entries.clear();
            // Clears what the previous round installed, so the filler files really are copied
            // again and keep the pool busy.
            QDir(fixture.stagingFolder()).removeRecursively();
            StagingFixture::write(fixture.staged("Vyr.app/blocker"), "a file, not a folder");
            QList<std::function<void()>> adds = {
                [&] { fixture.addMissingFile("Vyr.app/missing", "missing"); },
                [&] { fixture.addFile("Vyr.app/blocker/file", "blocked"); },
            };
            // Swaps the functions before either is called, which changes the order of the entries
            // in the index.
            if (!c.missingFirst)
                std::swap(adds[0], adds[1]);
            // Many good items between them, so the pool ends them in any order.
            adds[0]();
            for (int i = 0; i < 40; ++i)
                fixture.addFile(QStringLiteral("Vyr.app/fill/%1").arg(i), QByteArray::number(i));
            adds[1]();

            EXPECT_EQ((this->*run.second)(), c.expected);
        }
    }
}

// Neither entry is a file to install: one is a link and the other lies outside app:. Had the link
// been tried, its missing folder would have given 3 instead of 0.
TEST_F(CopierTest, IndexWithoutFilesEndsWithoutMakingLinks)
{
    fixture.addLink("Vyr.app/link", "Vyr.app/data");
    fixture.addEntry("res:/not/for/the/client", "ab/cdef", "0123");

    LogCapture log;
    for (const auto& run : runs()) {
        SCOPED_TRACE(run.first);
        EXPECT_EQ((this->*run.second)(), 0);
        EXPECT_FALSE(QFileInfo::exists(fixture.stagingFolder()));
    }
    // The entry is skipped with one message per run, and there are two ways of running.
    EXPECT_EQ(log.count("Copier asked to copy ab/cdef to res:/not/for/the/client"), 2);
}

TEST_F(CopierTest, HostilePathsAreRefusedAndNothingIsInstalled)
{
    struct Case {
        const char* name;
        QString entryName;
        QString cachedName;
        int expected;
    };
    // Entries whose cached name starts with sym: are links and fail with 3; the others are files
    // and fail with 6. The paths go wrong in different ways: climbing with .., no slash after
    // app:, another prefix, an absolute path, an empty component or backslashes.
    const Case cases[] = {
        {"link path climbing out", "app:/../outside", "sym:app:/Vyr.app/data", 3},
        {"link path beside the folder", "app:outside", "sym:app:/Vyr.app/data", 3},
        {"link path without app:", "res:/x", "sym:app:/Vyr.app/data", 3},
        {"link target climbing out", "app:/Vyr.app/link", "sym:app:/../../outside", 3},
        {"absolute link target", "app:/Vyr.app/link", "sym:/etc/passwd", 3},
        {"link target with an empty component", "app:/Vyr.app/link", "sym:app://etc/passwd", 3},
        {"file climbing out", "app:/Vyr.app/../../outside", "ab/good", 6},
        {"file beside the folder", "app:outside", "ab/good", 6},
        {"source outside the cache", "app:/Vyr.app/copy", "../../outside", 6},
        {"absolute source", "app:/Vyr.app/copy", "/etc/passwd", 6},
        {"backslash in a name", "app:/Vyr.app\\..\\..\\x", "ab/good", 6},
    };
    for (const Case& c : cases) {
        for (const auto& run : runs()) {
            SCOPED_TRACE(std::string(c.name) + " " + run.first);
            fixture.index()->entries.clear();
            // A good file has to be present, because an index without files ends with 0 before its
            // links are looked at, and the link cases would never be tried.
            fixture.addFile("Vyr.app/data", "data");
            fixture.addEntry(c.entryName, c.cachedName, StagingFixture::md5Of("data"));
            // Taken after the entries are added, as addFile itself writes to the cache. The run
            // must then neither add to the cache nor remove anything from it.
            const QStringList cacheBefore = StagingFixture::tree(fixture.cacheFolder());

            EXPECT_EQ((this->*run.second)(), c.expected);
            EXPECT_EQ(StagingFixture::tree(fixture.cacheFolder()), cacheBefore);
            EXPECT_FALSE(QFileInfo::exists(QFileInfo(fixture.cacheFolder()).path() + "/outside"));
            EXPECT_EQ(telemetry.failures().last().code, unsigned(c.expected));
        }
    }
}

TEST_F(CopierTest, FolderLeadingOutOfTheStagingFolderIsNotWrittenThrough)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    QDir().mkpath(fixture.staged("Vyr.app"));
    ASSERT_TRUE(QFile::link(outside.path(), fixture.staged("Vyr.app/escape")));
    fixture.addFile("Vyr.app/escape/file", "data");
    // Here a folder would first have to be created beyond the link, so the empty tree below rules
    // out stray folders as well as files.
    fixture.addFile("Vyr.app/escape/deeper/file", "data");

    for (const auto& run : runs()) {
        SCOPED_TRACE(run.first);
        EXPECT_EQ((this->*run.second)(), 6);
        EXPECT_EQ(StagingFixture::tree(outside.path()), QStringList());
    }
}

// Needs the server list, so it runs in a process of its own.
TEST(CopierRunningClient, RunningClientIsOnlyVerified)
{
    // The DISABLED_ prefix keeps the real case out of a normal run; the child process is asked for
    // it by its full name.
    StagingFixture::runChild("CopierTest.DISABLED_RunningClientIsOnlyVerified");
}

TEST_F(CopierTest, DISABLED_RunningClientIsOnlyVerified)
{
    StagingFixture::loadServers();
    fixture.addFile("Vyr.app/Contents/MacOS/vyrclient", "binary", 0755);
    fixture.addFile("Vyr.app/Contents/data", "data");
    fixture.addLink("Vyr.app/Contents/link", "Vyr.app/Contents/data");
    ASSERT_EQ(runTask(), 0);

    // Each round has to leave the tree intact, since the next one begins by expecting 0 and a run
    // beside a running client repairs nothing.
    for (const auto& run : runs()) {
        SCOPED_TRACE(run.first);
        // Counts as a running client until the end of the round, which is why none may be left
        // after the loop.
        RunningClient client;
        ASSERT_TRUE(ClientProcesses::instance()->any(StagingFixture::server));

        // Intact: nothing to do, nothing written.
        TreeSnapshot::backdate(fixture.stagingFolder());
        TreeSnapshot before = TreeSnapshot::of(fixture.stagingFolder());
        EXPECT_EQ((this->*run.second)(), 0);
        EXPECT_EQ(TreeSnapshot::of(fixture.stagingFolder()).changedSince(before), QStringList());

        // A file that does not verify is reported, not replaced.
        StagingFixture::write(fixture.staged("Vyr.app/Contents/data"), "changed");
        TreeSnapshot::backdate(fixture.stagingFolder());
        before = TreeSnapshot::of(fixture.stagingFolder());
        EXPECT_EQ((this->*run.second)(), 4);
        EXPECT_EQ(TreeSnapshot::of(fixture.stagingFolder()).changedSince(before), QStringList());
        // Puts the content back by hand, so that the missing link is the only fault in the next
        // step.
        StagingFixture::write(fixture.staged("Vyr.app/Contents/data"), "data");

        // A missing link is reported, not made.
        QFile::remove(fixture.staged("Vyr.app/Contents/link"));
        EXPECT_EQ((this->*run.second)(), 4);
        EXPECT_EQ(StagingFixture::linkTarget(fixture.staged("Vyr.app/Contents/link")), QString());
        // Runs as a task whatever the round, because only runTask records the progress label.
        ASSERT_EQ(runTask(), 4);
        EXPECT_EQ(lastProgress.value(1).toString(), "Verifying files");

        // A client of another server changes nothing.
        QFile::link(fixture.staged("Vyr.app/Contents/data"), fixture.staged("Vyr.app/Contents/link"));
    }
    EXPECT_FALSE(ClientProcesses::instance()->any(StagingFixture::server));
    {
        // The damaged file is replaced and the result is 0, so a client of another server does not
        // switch the copier to verifying.
        RunningClient other("vant");
        StagingFixture::write(fixture.staged("Vyr.app/Contents/data"), "changed");
        EXPECT_EQ(runTask(), 0);
        EXPECT_EQ(StagingFixture::read(fixture.staged("Vyr.app/Contents/data")), "data");
    }
}

TEST_F(CopierTest, UnknownServerInstallsAndNeverReportsRunningClients)
{
    fixture.addFile("Vyr.app/data", "data");
    RunningClient client("nosuchserver");
    // Built by hand because runTask is tied to the fixture's server. The staging folder is
    // likewise asked for by this server's name below.
    Copier copier(fixture.index(), "nosuchserver", updateId);
    QSignalSpy finished(&copier, &Task::finished);
    copier.go();
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(copier.getErrorCode(), 0);
    EXPECT_EQ(StagingFixture::read(Paths::getStagingFolder("nosuchserver") + "/Vyr.app/data"), "data");
}

// A copier's run goes on on the pool after its copier has gone (a check
// whose server manager went with it): it stops at its next file, and until
// it has ended the cache counts as in use, so no cache move, verify or purge
// runs beside it.
TEST_F(CopierTest, ARunOutlivingItsCopierStopsAtItsNextFileAndHoldsMaintenanceBack)
{
    // Far more files than a pool usually has threads; otherwise the limit on handled items at the
    // end could not fail.
    constexpr int files = 300;
    for (int i = 0; i < files; ++i)
        fixture.addFile(QStringLiteral("Vyr.app/Contents/Resources/file%1").arg(i), QByteArray::number(i));
    // Has to exist before go(), so that the first items are held and the copier can be deleted in
    // the middle of its run.
    HeldCopierItems held;
    auto* copier = new Copier(fixture.index(), StagingFixture::server, updateId);
    copier->go();
    // Makes sure an item is in hand; deleting the copier before that would not test a run that
    // outlives it.
    ASSERT_TRUE(held.waitUntilReached(60000));
    delete copier;

    ClientIntegrity integrity;
    QTemporaryDir moved;
    // The copier is gone but its held items are not, so the move is turned down.
    EXPECT_EQ(integrity.moveSharedCacheFolder(fixture.cacheFolder(), moved.path()), Busy);

    held.open();
    ASSERT_TRUE(HeldCopierItems::waitForRunsToEnd(60000));
    // The items in hand when the copier went may end; no later one starts.
    EXPECT_LE(held.handled(), QThreadPool::globalInstance()->maxThreadCount());
    QSignalSpy movedSpy(&integrity, &ClientIntegrity::moveFinished);
    EXPECT_EQ(integrity.moveSharedCacheFolder(fixture.cacheFolder(), moved.path()), Success);
    // Waits for the move to end before the integrity object and the target folder are destroyed.
    ASSERT_TRUE(movedSpy.wait(60000));
}
