#include "installrecord.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<InstallRecord::Line> sampleLines(int count)
{
    std::vector<InstallRecord::Line> lines;
    for (int i = 0; i < count; ++i) {
        FileStamp stamp;
        stamp.size = 100 + i;
        stamp.modifiedNs = 1000 + i;
        stamp.changedNs = 2000 + i;
        stamp.inode = quint64(3000 + i);
        stamp.device = 7;
        lines.push_back(InstallRecord::Line{InstallRecord::keyOf(QStringLiteral("app:f%1").arg(i), "00ff"), stamp});
    }
    return lines;
}

// The largest resident size this process ever had, in KiB.
long peakResidentKiB()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

TEST(InstallRecordTest, ARecordReadsBackBoundedByTheFilesItIsReadFor)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("record");
    const std::vector<InstallRecord::Line> written = sampleLines(5);
    ASSERT_TRUE(InstallRecord::write(path, written));

    const std::vector<InstallRecord::Line> all = InstallRecord::read(path, 5);
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].key, written[i].key);
        EXPECT_EQ(all[i].stamp, written[i].stamp);
    }
    // A build with fewer files takes the lines it can use and no more.
    EXPECT_EQ(InstallRecord::read(path, 3).size(), 3u);
    EXPECT_EQ(InstallRecord::read(path, 50).size(), 5u);
    EXPECT_TRUE(InstallRecord::read(folder.filePath("missing"), 5).empty());
}

// Whatever stands in the record's place, the check that reads it goes on at
// once and spends no more memory than its own index: a FIFO without a
// writer, a device, a link to either, a folder, a sparse file announcing
// millions of lines.
TEST(InstallRecordTest, AHostileRecordIsRefusedAtOnceWithoutMemoryBeyondTheIndex)
{
    QTemporaryDir folder;
    const QString fifo = folder.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString fifoLink = folder.filePath("fifo-link");
    ASSERT_EQ(::symlink(QFile::encodeName(fifo).constData(), QFile::encodeName(fifoLink).constData()), 0);
    const QString deviceLink = folder.filePath("zero-link");
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(deviceLink).constData()), 0);

    for (const QString& path : {fifo, fifoLink, QStringLiteral("/dev/zero"), deviceLink, folder.path()}) {
        SCOPED_TRACE(path.toStdString());
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(InstallRecord::read(path, 5).empty());
        EXPECT_LT(clock.elapsed(), 2000);
    }

    // 5.5 million lines announced, and as many bytes as they need, all but
    // the header a hole in the file.
    const QString sparse = folder.filePath("sparse");
    {
        QFile file(sparse);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QDataStream out(&file);
        out.setVersion(QDataStream::Qt_5_15);
        out << QByteArrayLiteral("VYRINSTALLRECORD1") << quint32(5500000);
        ASSERT_TRUE(file.resize(file.size() + qint64(5500000) * 48));
    }
    const long peakBefore = peakResidentKiB();
    const std::vector<InstallRecord::Line> lines = InstallRecord::read(sparse, 5);
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_LT(peakResidentKiB() - peakBefore, 64 * 1024) << "the announced count was allocated";
}
