#include "backgroundsaver.h"
#include "logcapture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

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
        m_saver.setMoveRetryDelay(0);
    }


    QString path(const QString& relative) const { return m_dir.path() + '/' + relative; }

    void feed(const QByteArray& bytes)
    {
        // In two pieces, as replies deliver them.
        const int half = bytes.size() / 2;
        m_saver.addData(url, bytes.constData(), half);
        m_saver.addData(url, bytes.constData() + half, bytes.size() - half);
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
    EXPECT_TRUE(QFile::exists(final + ".tmp"));
    feed(content);

    EXPECT_EQ(finalizeAndWait(), "succeeded");
    EXPECT_EQ(m_succeeded.first().at(0).toString(), url);
    EXPECT_EQ(fileAt(final), content);
    EXPECT_FALSE(QFile::exists(final + ".tmp"));
    EXPECT_FALSE(m_saver.hasRecord(url));
}

TEST_F(BackgroundSaverTest, ChecksumMismatchIsCorruptAndNothingIsMoved)
{
    struct Case {
        const char* name;
        QString expectedMd5;
        QByteArray received;
    };
    const Case cases[] = {
        {"upper-case index checksum", md5Of(content).toUpper(), content},
        {"one byte changed", md5Of(content), QByteArray(content).replace(0, 1, "T")},
        {"cut short", md5Of(content), content.left(5)},
    };
    for (const Case& c : cases) {
        m_corrupt.clear();
        const QString final = path(QStringLiteral("corrupt/%1").arg(c.name));
        ASSERT_TRUE(m_saver.createTempFile(url, final, c.expectedMd5)) << c.name;
        feed(c.received);
        EXPECT_EQ(finalizeAndWait(), "corrupt") << c.name;
        EXPECT_FALSE(QFile::exists(final)) << c.name;
        EXPECT_FALSE(m_saver.hasRecord(url)) << c.name;
    }
}

TEST_F(BackgroundSaverTest, ExistingFinalFileCountsAsSucceededAndKeepsTheTempFile)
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
    EXPECT_EQ(fileAt(final + ".tmp"), content);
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

    m_saver.finalize(url);
    EXPECT_EQ(answers(), 0); // the next attempts wait on the event loop
    EXPECT_EQ(log.count("Retrying copy of temp file to final location"), 1);

    ASSERT_TRUE(QTest::qWaitFor([this] { return answers() > 0; }, 30000));
    QTest::qWait(0);
    EXPECT_EQ(m_failed.count(), 1);
    EXPECT_EQ(answers(), 1);
    EXPECT_EQ(log.count("Error when copying temp file to final location"), BackgroundSaver::moveAttempts);
    EXPECT_EQ(log.count("Retrying copy of temp file to final location"), BackgroundSaver::moveAttempts - 1);
    EXPECT_EQ(m_log.errorReportKinds(), QStringList{"CopyFailed"});
    EXPECT_TRUE(QFileInfo(final).isDir());
}

TEST_F(BackgroundSaverTest, FullDiskIsAFailureNeverASuccess)
{
    const QString final = path("full.bin");
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), final + ".tmp"));
    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
    feed(content);

    EXPECT_EQ(finalizeAndWait(), "failed");
    EXPECT_FALSE(QFile::exists(final));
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

TEST_F(BackgroundSaverTest, CancelDropsTheRecordAndLaterBytesSilently)
{
    const QString final = path("cancelled.bin");
    ASSERT_TRUE(m_saver.createTempFile(url, final, md5Of(content)));
    m_saver.addData(url, content.constData(), 4);
    m_saver.cancel(url);

    LogCapture log;
    m_saver.addData(url, content.constData(), content.size());
    EXPECT_TRUE(log.messages().isEmpty());
    EXPECT_EQ(fileAt(final + ".tmp"), content.left(4));

    m_saver.cancel(url);
    EXPECT_EQ(log.count("Background saver trying to remove"), 1);

    m_saver.finalize(url);
    EXPECT_EQ(m_failed.count(), 1); // finalize without record
}

TEST_F(BackgroundSaverTest, RefetchTruncatesTheOldTempFile)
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
