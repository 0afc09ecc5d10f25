#include "backgroundsaver.h"
#include "filesizelimit.h"
#include "logcapture.h"
#include "opendescriptors.h"
#include "qtprinters.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

const QString url = QStringLiteral("https://127.0.0.1:1/ab/file.bin");
const QByteArray content = QByteArrayLiteral("the bytes of one cached file");

QString md5Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QByteArray fileAt(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class BackgroundSaverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_saver.setRootFolder(m_dir.path());
        m_saver.setMoveRetryDelay(0);
    }

    QString path(const QString& relative) const { return m_dir.path() + '/' + relative; }

    // The temporary files beside a final path.
    static QStringList tempFilesOf(const QString& finalPath)
    {
        const QFileInfo info(finalPath);
        return QDir(info.path()).entryList({info.fileName() + QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden);
    }

    void feed(const QByteArray& bytes, const QString& key = url)
    {
        // In two pieces, as replies deliver them.
        const int half = bytes.size() / 2;
        m_saver.addData(key, bytes.constData(), half);
        m_saver.addData(key, bytes.constData() + half, bytes.size() - half);
    }

    // Finalizes and waits for the one answer; returns "succeeded",
    // "corrupt" or "failed".
    QString finalizeAndWait()
    {
        m_saver.finalize(url);
        EXPECT_TRUE(QTest::qWaitFor([this] { return answers() > 0; }, 30000));
        QTest::qWait(0);
        EXPECT_EQ(answers(), 1);
        if (m_succeeded.count())
            return QStringLiteral("succeeded");
        return m_corrupt.count() ? QStringLiteral("corrupt") : QStringLiteral("failed");
    }

    int answers() const { return m_succeeded.count() + m_corrupt.count() + m_failed.count(); }

    void clearAnswers()
    {
        m_succeeded.clear();
        m_corrupt.clear();
        m_failed.clear();
    }

    QTemporaryDir m_dir;
    BackgroundSaver m_saver;
    QSignalSpy m_succeeded{&m_saver, &BackgroundSaver::fileSucceeded};
    QSignalSpy m_corrupt{&m_saver, &BackgroundSaver::fileCorrupt};
    QSignalSpy m_failed{&m_saver, &BackgroundSaver::fileFailed};
    LogCapture m_log;
};

TEST_F(BackgroundSaverTest, MatchingFileEndsInPlaceWithoutTempFile)
{
    LogCapture log;
    const QString final = path("new/folder/file.bin");
    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
    EXPECT_EQ(log.count("Folder does not exist - creating"), 1);
    EXPECT_EQ(tempFilesOf(final).size(), 1);
    feed(content);

    EXPECT_EQ(finalizeAndWait(), "succeeded");
    EXPECT_EQ(m_succeeded.first().at(0).toString(), url);
    EXPECT_EQ(fileAt(final), content);
    EXPECT_EQ(tempFilesOf(final), QStringList());
    EXPECT_FALSE(m_saver.hasRecord(url));
}

TEST_F(BackgroundSaverTest, IndexChecksumMatchesInEitherLetterCase)
{
    const QString final = path("upper.bin");
    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content).toUpper()));
    feed(content);
    EXPECT_EQ(finalizeAndWait(), "succeeded");
    EXPECT_EQ(fileAt(final), content);
}

TEST_F(BackgroundSaverTest, ChecksumMismatchIsCorruptAndNothingIsLeft)
{
    struct Case {
        const char* name;
        QByteArray received;
    };
    const Case cases[] = {
        {"one byte changed", QByteArray(content).replace(0, 1, "T")},
        {"cut short", content.left(5)},
        {"nothing", QByteArray()},
    };
    for (const Case& c : cases) {
        clearAnswers();
        const QString final = path(QStringLiteral("corrupt/%1").arg(c.name));
        ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content))) << c.name;
        feed(c.received);
        EXPECT_EQ(finalizeAndWait(), "corrupt") << c.name;
        EXPECT_FALSE(QFile::exists(final)) << c.name;
        EXPECT_EQ(tempFilesOf(final), QStringList()) << c.name;
        EXPECT_FALSE(m_saver.hasRecord(url)) << c.name;
    }
}

// Another writer put the file there first: the download counts as done and
// its own temporary file goes.
TEST_F(BackgroundSaverTest, ExistingFinalFileCountsAsSucceededAndTheTempFileGoes)
{
    LogCapture log;
    const QString final = path("taken.bin");
    QFile existing(final);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("already here");
    existing.close();

    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
    feed(content);
    EXPECT_EQ(finalizeAndWait(), "succeeded");
    EXPECT_EQ(log.count("File exists for"), 1);
    EXPECT_EQ(fileAt(final), QByteArray("already here"));
    EXPECT_EQ(tempFilesOf(final), QStringList());
}

// Two writers of one cached file (another queue, the unpacker) never share a
// temporary file, whatever the order of their bytes.
TEST_F(BackgroundSaverTest, TwoWritersOfOneFileEachWriteTheirOwnTempFile)
{
    BackgroundSaver other;
    other.setRootFolder(m_dir.path());
    QSignalSpy otherCorrupt(&other, &BackgroundSaver::fileCorrupt);
    QSignalSpy otherSucceeded(&other, &BackgroundSaver::fileSucceeded);
    const QString final = path("ab/shared.bin");
    const QByteArray large(3 << 20, 'x');
    const QByteArray wrong = QByteArray(large).replace(0, 1, "y");

    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(large)));
    m_saver.addData(url, large.constData(), 1 << 20);
    // The second writer starts after the first has written a part, and its
    // answer turns out corrupt.
    ASSERT_TRUE(other.createTempFile(url, final, md5Of(large)));
    EXPECT_EQ(tempFilesOf(final).size(), 2);
    other.addData(url, wrong.constData(), 100);
    m_saver.addData(url, large.constData() + (1 << 20), large.size() - (1 << 20));
    other.addData(url, wrong.constData() + 100, wrong.size() - 100);

    EXPECT_EQ(finalizeAndWait(), "succeeded");
    other.finalize(url);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !otherCorrupt.isEmpty() || !otherSucceeded.isEmpty(); }, 30000));
    EXPECT_EQ(otherCorrupt.count(), 1);
    EXPECT_EQ(md5Of(fileAt(final)), md5Of(large));
    EXPECT_EQ(tempFilesOf(final), QStringList());
}

// The bytes received were right, but the disk holds others under the name
// about to become the cached file, or more or fewer of them: that is no
// verified file.
TEST_F(BackgroundSaverTest, WhatTheDiskHoldsIsCheckedBeforeTheMove)
{
    struct Case {
        const char* name;
        std::function<void(QFile&)> meddle;
        const char* logged;
    };
    const Case cases[] = {
        {"changed", [](QFile& file) { file.write("X"); }, "does not hold the bytes received"},
        {"longer", [](QFile& file) { file.seek(content.size()); file.write("more"); }, "holds 32 bytes of 28 received"},
        {"shorter", [](QFile& file) { file.resize(content.size() - 1); }, "holds 27 bytes of 28 received"},
        {"emptied", [](QFile& file) { file.resize(0); }, "holds 0 bytes of 28 received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearAnswers();
        LogCapture log;
        const QString final = path(QString::fromLatin1(c.name) + QStringLiteral(".bin"));
        ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
        feed(content);
        const QString temp = path(tempFilesOf(final).value(0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(temp).size() == content.size(); }, 30000));
        QFile meddler(temp);
        ASSERT_TRUE(meddler.open(QIODevice::ReadWrite));
        c.meddle(meddler);
        meddler.close();

        EXPECT_EQ(finalizeAndWait(), "failed");
        EXPECT_FALSE(QFile::exists(final));
        EXPECT_EQ(tempFilesOf(final), QStringList());
        EXPECT_EQ(log.count(QLatin1String(c.logged)), 1);
    }
}

// A folder in the file's place is no success: the move is tried five times,
// with the event loop running between the tries, then reported once.
TEST_F(BackgroundSaverTest, MoveThatKeepsFailingIsTriedFiveTimesWithoutBlocking)
{
    LogCapture log;
    const QString final = path("folder-in-the-way");
    ASSERT_TRUE(QDir().mkpath(final));
    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
    feed(content);
    m_saver.setMoveRetryDelay(200);

    m_saver.finalize(url);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.count("Retrying copy of temp file to final location") > 0; }, 30000));
    EXPECT_EQ(answers(), 0); // the next attempts wait on the event loop

    ASSERT_TRUE(QTest::qWaitFor([this] { return answers() > 0; }, 30000));
    QTest::qWait(0);
    EXPECT_EQ(m_failed.count(), 1);
    EXPECT_EQ(answers(), 1);
    EXPECT_EQ(log.count("Error when copying temp file to final location"), BackgroundSaver::moveAttempts);
    EXPECT_EQ(log.count("Retrying copy of temp file to final location"), BackgroundSaver::moveAttempts - 1);
    EXPECT_EQ(m_log.errorReportKinds(), QStringList{"CopyFailed"});
    EXPECT_TRUE(QFileInfo(final).isDir());
    EXPECT_EQ(tempFilesOf(final), QStringList());
}

TEST_F(BackgroundSaverTest, FullDiskIsAFailureNeverASuccess)
{
    const QString final = path("full.bin");
    const QByteArray large(256 * 1024, 'f');
    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(large)));
    {
        FileSizeLimit disk(64 * 1024);
        feed(large);
        EXPECT_EQ(finalizeAndWait(), "failed");
    }
    EXPECT_FALSE(QFile::exists(final));
    EXPECT_EQ(tempFilesOf(final), QStringList());
}

TEST_F(BackgroundSaverTest, FolderThatCannotBeMadeRefusesTheTempFile)
{
    QFile blocker(path("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    EXPECT_FALSE(m_saver.createTempFile(url, path("blocker/sub/file.bin"), md5Of(content)));
    EXPECT_EQ(m_log.errorReportKinds(), (QStringList{"CreateDirectoryFailed", "CreateDirectoriesFailed"}));
    EXPECT_FALSE(m_saver.hasRecord(url));
}

// A folder link below the root may lead anywhere: nothing is made, written
// or renamed through one that leads out, whether it was there before the
// download or appeared during it.
TEST_F(BackgroundSaverTest, NothingIsWrittenThroughAFolderLinkLeadingOutOfTheRoot)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    ASSERT_TRUE(QFile::link(outside.path(), path("linked")));
    EXPECT_FALSE(m_saver.createTempFile(url, path("linked/file.bin"), md5Of(content)));
    EXPECT_FALSE(m_saver.createTempFile(url, path("linked/deeper/file.bin"), md5Of(content)));
    EXPECT_EQ(m_log.errorReportKinds(), (QStringList{"CreateDirectoriesFailed", "CreateDirectoriesFailed"}));

    // The folder was a real one when the download began; it is swapped for
    // a link before the move.
    const QString final = path("swapped/file.bin");
    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
    feed(content);
    const QString temp = tempFilesOf(final).value(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(path("swapped/") + temp).size() == content.size(); }, 30000));
    ASSERT_TRUE(QDir().rename(path("swapped"), outside.path() + QStringLiteral("/moved")));
    ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/moved"), path("swapped")));

    EXPECT_EQ(finalizeAndWait(), "failed");
    EXPECT_EQ(QDir(outside.path() + QStringLiteral("/moved")).entryList(QDir::Files), QStringList{temp});
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::Files), QStringList());
}

// The same for a file a download's sink makes without a name: whether the
// folder turns into a link leading out before the file is made or after, and
// before the move, no file takes its name outside the root.
TEST_F(BackgroundSaverTest, ASinksFileIsNeverNamedThroughAFolderLinkLeadingOut)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    for (const bool beforeTheFileIsMade : {true, false}) {
        SCOPED_TRACE(beforeTheFileIsMade ? "before the file is made" : "after");
        clearAnswers();
        const QString folder = beforeTheFileIsMade ? QStringLiteral("early") : QStringLiteral("late");
        const QString moved = outside.path() + QLatin1Char('/') + folder;
        const QString final = path(folder + QStringLiteral("/file.bin"));
        ASSERT_TRUE(m_saver.createRecord(url, final, md5Of(content)));
        const std::shared_ptr<BackgroundSaver::Sink> sink = m_saver.sink(url);
        const auto swap = [&] {
            ASSERT_TRUE(QDir().rename(path(folder), moved));
            ASSERT_TRUE(QFile::link(moved, path(folder)));
        };
        if (beforeTheFileIsMade)
            swap();
        ASSERT_TRUE(sink->open());
        sink->addData(content.constData(), content.size());
        if (!beforeTheFileIsMade)
            swap();
        sink->complete();

        EXPECT_EQ(finalizeAndWait(), "failed");
        EXPECT_FALSE(QFile::exists(moved + QStringLiteral("/file.bin")));
        EXPECT_FALSE(m_saver.hasRecord(url));
    }
}

TEST_F(BackgroundSaverTest, FolderRemovedAfterItWasSeenIsMadeAgain)
{
    ASSERT_TRUE(m_saver.createTempFile(url, path("gone/a.bin"), md5Of(content)));
    m_saver.cancel(url);
    ASSERT_TRUE(QDir(path("gone")).removeRecursively());

    ASSERT_TRUE(m_saver.createTempFile(url, path("gone/a.bin"), md5Of(content)));
    feed(content);
    EXPECT_EQ(finalizeAndWait(), "succeeded");
    EXPECT_EQ(fileAt(path("gone/a.bin")), content);
}

TEST_F(BackgroundSaverTest, CancelDropsTheRecordItsTempFileAndLaterBytesSilently)
{
    const QString final = path("cancelled.bin");
    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
    m_saver.addData(url, content.constData(), 4);
    m_saver.cancel(url);
    EXPECT_EQ(tempFilesOf(final), QStringList());

    LogCapture log;
    m_saver.addData(url, content.constData(), content.size());
    EXPECT_TRUE(log.messages().isEmpty());
    EXPECT_EQ(tempFilesOf(final), QStringList());

    m_saver.cancel(url);
    EXPECT_EQ(log.count("Background saver trying to remove"), 1);

    m_saver.finalize(url);
    EXPECT_EQ(m_failed.count(), 1); // finalize without record
}

TEST_F(BackgroundSaverTest, RefetchAfterAFailedAttemptStartsFromNothing)
{
    const QString final = path("again.bin");
    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
    m_saver.addData(url, "garbage that is longer than nothing", 35);
    m_saver.cancel(url);

    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
    feed(content);
    EXPECT_EQ(finalizeAndWait(), "succeeded");
    EXPECT_EQ(fileAt(final), content);
}

// Logs and error reports name downloads by their address without query,
// where access tokens travel.
TEST_F(BackgroundSaverTest, AddressesReachLogsWithoutTheirQuery)
{
    const QString secretUrl = QStringLiteral("https://127.0.0.1:1/ab/file.bin?token=s3cret");
    LogCapture log;
    // Corrupt.
    ASSERT_TRUE(m_saver.createTempFile(secretUrl, path("q/corrupt.bin"), md5Of(content)));
    m_saver.addData(secretUrl, "wrong", 5);
    m_saver.finalize(secretUrl);
    // No move possible.
    ASSERT_TRUE(QDir().mkpath(path("q/folder.bin")));
    ASSERT_TRUE(m_saver.createTempFile(secretUrl + "2", path("q/folder.bin"), md5Of(content)));
    m_saver.addData(secretUrl + "2", content.constData(), content.size());
    m_saver.finalize(secretUrl + "2");
    // No folder possible.
    QFile blocker(path("q/blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(m_saver.createTempFile(secretUrl + "3", path("q/blocker/x/file.bin"), md5Of(content)));
    m_saver.cancel(secretUrl + "4");
    ASSERT_TRUE(QTest::qWaitFor([this] { return answers() == 2; }, 30000));

    EXPECT_EQ(log.count("Corrupt download:"), 1);
    EXPECT_EQ(m_log.errorReportKinds(), (QStringList{"CreateDirectoryFailed", "CreateDirectoriesFailed", "CopyFailed"}));
    EXPECT_FALSE(log.joined().contains("s3cret")) << log.joined().toStdString();
}

} // namespace

TEST_F(BackgroundSaverTest, InterleavedLargeDownloadsKeepTheirByteOrder)
{
    // Several downloads side by side, each larger than what may wait for its
    // writer, handed over in small pieces in turn: every file must hold its
    // own bytes in order, checksum included.
    constexpr int downloads = 3;
    constexpr int size = 9 << 20;
    constexpr int piece = 61 << 10; // not a divisor of the size: a short last piece
    QList<QByteArray> contents;
    QStringList urls;
    for (int d = 0; d < downloads; ++d) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            bytes[i] = char((i * 31 + d * 7 + i / 4093) & 0xff);
        contents.append(bytes);
        urls.append(QStringLiteral("https://127.0.0.1:1/ab/large%1.bin").arg(d));
        ASSERT_TRUE(m_saver.createTempFile(urls[d], path(QStringLiteral("large%1.bin").arg(d)), md5Of(bytes)));
    }
    for (int offset = 0; offset < size; offset += piece) {
        for (int d = 0; d < downloads; ++d)
            m_saver.addData(urls[d], contents[d].constData() + offset, qMin(piece, size - offset));
    }
    for (const QString& u : urls)
        m_saver.finalize(u);

    ASSERT_TRUE(QTest::qWaitFor([this] { return answers() == downloads; }, 60000));
    EXPECT_EQ(m_succeeded.count(), downloads);
    for (int d = 0; d < downloads; ++d)
        EXPECT_TRUE(fileAt(path(QStringLiteral("large%1.bin").arg(d))) == contents[d]) << d;
}

// The bytes of a download come through its sink on a network thread, which
// writes, checks and places the file itself. Whatever way the download ends,
// the saver answers once (or, after a cancel, not at all), only a checked
// file takes the final name, and no temporary file or descriptor is left.
TEST_F(BackgroundSaverTest, SinkOnAnotherThreadEndsEveryWayWithOneAnswerAndNothingLeft)
{
    const QByteArray large(1024 * 1024 + 7, 'L');
    struct Case {
        const char* name;
        QByteArray bytes;
        QString md5;
        qint64 diskLimit; // 0: none
        bool cancelHalfway;
        bool folderAtFinalPath;
        const char* answer; // "" for none
    };
    const Case cases[] = {
        {"large", large, md5Of(large), 0, false, false, "succeeded"},
        {"small", content, md5Of(content), 0, false, false, "succeeded"},
        {"small corrupt", content, md5Of("other"), 0, false, false, "corrupt"},
        {"large corrupt", large, md5Of("other"), 0, false, false, "corrupt"},
        {"disk full", large, md5Of(large), 64 * 1024, false, false, "failed"},
        {"cancelled mid-transfer", large, md5Of(large), 0, true, false, ""},
        {"folder in the way", content, md5Of(content), 0, false, true, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearAnswers();
        const QString final = path(QStringLiteral("sink/%1.bin").arg(QString::fromLatin1(c.name).replace(' ', '-')));
        if (c.folderAtFinalPath) {
            ASSERT_TRUE(QDir().mkpath(final));
        }
        const int descriptorsBefore = openDescriptors();
        ASSERT_TRUE(m_saver.createRecord(url, final, c.md5));
        std::shared_ptr<BackgroundSaver::Sink> sink = m_saver.sink(url);
        ASSERT_TRUE(sink);

        // For the whole case: the writer threads write after the sender.
        std::unique_ptr<FileSizeLimit> disk;
        if (c.diskLimit > 0)
            disk = std::make_unique<FileSizeLimit>(rlim_t(c.diskLimit));
        std::atomic<bool> halfSent{false};
        std::atomic<bool> cancelled{false};
        std::thread network([&] {
            if (!sink->open())
                return;
            const qint64 piece = 16 * 1024;
            for (qint64 at = 0; at < c.bytes.size(); at += piece) {
                if (c.cancelHalfway && at >= c.bytes.size() / 2 && !halfSent.exchange(true)) {
                    while (!cancelled.load())
                        std::this_thread::yield();
                }
                sink->addData(c.bytes.constData() + at, qMin(piece, c.bytes.size() - at));
            }
            sink->complete();
        });
        if (c.cancelHalfway) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return halfSent.load(); }, 30000));
            m_saver.cancel(url);
            cancelled.store(true);
            network.join();
            QTest::qWait(0);
            EXPECT_EQ(answers(), 0);
        } else {
            network.join();
            EXPECT_EQ(finalizeAndWait(), QString::fromLatin1(c.answer));
        }
        disk.reset();
        EXPECT_FALSE(m_saver.hasRecord(url));
        const bool placed = QString::fromLatin1(c.answer) == QLatin1String("succeeded");
        if (!c.folderAtFinalPath) {
            EXPECT_EQ(fileAt(final), placed ? c.bytes : QByteArray("<missing>"));
        }
        EXPECT_EQ(tempFilesOf(final), QStringList());
        sink.reset();
        // The first case starts the writer threads, which keep what they
        // open once.
        if (&c != &cases[0]) {
            EXPECT_EQ(openDescriptors(), descriptorsBefore);
        }
    }
}
