/*
 * Tests an on-disk queue of crash envelopes against real files in a temporary folder, which is
 * deleted when each test ends. The store takes a base folder and a cap, and keeps its envelopes in
 * a "pending" folder below that base. Listing and capping both go by modification time, so two
 * helpers plant files and shift their times instead of waiting for the clock.
 */
#include "envelopestore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace crashreport;

namespace {

// A failed ASSERT returns from this helper only: the test is marked as failed, but its body runs
// on.
void touch(const QString& path, const QByteArray& bytes = "x")
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// setFileTime needs an open file, and ReadWrite opens it without emptying it as plain WriteOnly
// would.
void age(const QString& path, int secondsAgo)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime));
}

} // namespace

TEST(CrashReportEnvelopeStore, WritesUnderTheEventIdAndListsOldestFirst)
{
    QTemporaryDir database;
    // Neither level of this path exists yet, so open() has to create them both.
    EnvelopeStore store(database.filePath(QStringLiteral("Launcher/Crashes")), 10);
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();

    QString first;
    QString second;
    // The ids sort against the order of writing, so a listing by name would put the second file
    // first.
    ASSERT_TRUE(store.write(QStringLiteral("bbb"), "one", &first, &error));
    ASSERT_TRUE(store.write(QStringLiteral("aaa"), "two", &second, &error));
    // Same modification time is possible on a fast machine: make the order explicit.
    age(first, 10);

    EXPECT_EQ(QFileInfo(first).fileName(), QStringLiteral("bbb.envelope"));
    EXPECT_EQ(QFileInfo(first).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    EXPECT_EQ(store.pending(), (QStringList{first, second}));
    QFile file(second);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("two"));
    EXPECT_TRUE(QDir(store.folder()).entryList({QStringLiteral("*.tmp")}, QDir::Files).isEmpty());

    EXPECT_TRUE(store.remove(first));
    EXPECT_EQ(store.pending(), QStringList{second});
}

TEST(CrashReportEnvelopeStore, OpeningRemovesHalfWrittenFilesAndCapDropsTheOldest)
{
    QTemporaryDir database;
    const QString folder = database.filePath(QStringLiteral("pending"));
    ASSERT_TRUE(QDir().mkpath(folder));
    touch(folder + QStringLiteral("/crash.envelope.tmp"));
    // Names sort the other way round than times: the cap must go by time.
    for (int i = 0; i < 5; ++i) {
        // Runs from e4, 100 s old, to e0, 96 s old. A cap of 3 must therefore drop e4 and e3;
        // going by name would drop e0 and e1 instead.
        const QString path = folder + QStringLiteral("/e%1.envelope").arg(4 - i);
        touch(path);
        age(path, 100 - i);
    }
    touch(folder + QStringLiteral("/notes.txt")); // not ours to send, not ours to delete

    EnvelopeStore store(database.path(), 3);
    QString error;
    ASSERT_TRUE(store.open(&error));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/crash.envelope.tmp")));
    store.enforceCap();

    QStringList names;
    for (const QString& path : store.pending())
        names << QFileInfo(path).fileName();
    EXPECT_EQ(names, (QStringList{QStringLiteral("e2.envelope"), QStringLiteral("e1.envelope"),
                                  QStringLiteral("e0.envelope")}));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/notes.txt")));
}

TEST(CrashReportEnvelopeStore, FolderThatCannotBeMadeIsReported)
{
    QTemporaryDir database;
    touch(database.filePath(QStringLiteral("pending"))); // a file where the folder belongs
    EnvelopeStore store(database.path(), 3);
    QString error;
    EXPECT_FALSE(store.open(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("pending")));

    QString path;
    // After a failed open() a write has to fail as well, not claim that the report was stored.
    EXPECT_FALSE(store.write(QStringLiteral("id"), "bytes", &path, &error));
}
