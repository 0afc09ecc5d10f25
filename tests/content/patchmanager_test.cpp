/*
 * Checks how PatchManager rebuilds a file from a base and a binary patch, what it counts and logs,
 * and where it finds a base. Step values pass through streamOf and patchFile to become a patch in
 * memory; apply hands that to the manager with base.bin, and out.bin on disk is compared with the
 * expected bytes. The helpers write the format themselves, so a change of format has to be made
 * here too. Base lookup is tested apart from patching, on hand-made indexes that setBaseIndex
 * takes from the source.
 */
#include "logcapture.h"
#include "patchmanager.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

QString md5Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// The qint64 parameter makes qToLittleEndian fill all 8 bytes. A value of -1 becomes eight 0xFF
// bytes, which is how a negative length gets into a patch below.
QByteArray littleEndian64(qint64 value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// The diff is added to the base byte by byte, extra is copied as it is, then seek moves the base
// position from where the diff left it. With a diff of 3 bytes and a seek of -3 the position goes
// 0, 3, 0, so the next step reads the same base bytes again.
struct Step {
    QByteArray diff;
    QByteArray extra;
    qint64 seek = 0;
};

// Every step has a 24-byte header of three numbers ahead of its bytes, so a step with only "fresh"
// as extra takes 24 + 5 = 29 bytes.
QByteArray streamOf(const QList<Step>& steps)
{
    QByteArray stream;
    for (const Step& step : steps)
        stream += littleEndian64(step.diff.size()) + littleEndian64(step.extra.size()) + littleEndian64(step.seek)
                  + step.diff + step.extra;
    return stream;
}

// After 8 bytes of magic and a little-endian version, qCompress puts its own 4-byte size field,
// which is big-endian, ahead of the zlib data. Cases that write these bytes by hand have to keep
// the two orders apart.
QByteArray patchFile(const QByteArray& stream, qint32 version = 1)
{
    QByteArray versionBytes(4, '\0');
    qToLittleEndian(version, versionBytes.data());
    return QByteArrayLiteral("ZYKPATCH") + versionBytes + qCompress(stream);
}

// Diff bytes that turn base bytes into target bytes, modulo 256.
QByteArray diffBetween(const QByteArray& base, const QByteArray& target)
{
    // Past the base's end the target byte itself is stored. At index 11 the base has r (114) and
    // the target of the first test has e (101): the difference is stored as 243, and 114 + 243
    // wraps back to 101.
    QByteArray diff(target.size(), '\0');
    for (int i = 0; i < target.size(); ++i)
        diff[i] = char(quint8(target[i]) - (i < base.size() ? quint8(base[i]) : 0));
    return diff;
}

const QByteArray base = QByteArrayLiteral("The quick brown fox jumps over the lazy dog");

class PatchManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QFile file(basePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The destructor closes the file when SetUp returns, so these bytes are flushed before the
        // manager reads them.
        file.write(base);
    }

    QString basePath() const { return m_dir.path() + "/base.bin"; }
    QString outputPath() const { return m_dir.path() + "/out.bin"; }

    // The patch is taken by value because QBuffer needs a non-const array that outlives it. An
    // empty from stands for the file SetUp wrote, so a missing base needs a path of its own.
    bool apply(QByteArray patch, qint64 newSize, const QString& md5, const QString& from = QString())
    {
        QBuffer buffer(&patch);
        buffer.open(QIODevice::ReadOnly);
        return m_manager.applyPatch(from.isEmpty() ? basePath() : from, outputPath(), newSize, md5, &buffer);
    }

    QTemporaryDir m_dir;
    PatchManager m_manager;
};

struct PatchCase {
    const char* name;
    QByteArray file;
    qint64 newSize;
    QByteArray expected; // the rebuilt content, or null when the patch must fail
    const char* warning;
};

TEST_F(PatchManagerTest, HandBuiltPatchFiles)
{
    const QByteArray target = QByteArrayLiteral("The quick red fox leaps over the lazy cat!!");
    const QByteArray shortTarget = QByteArrayLiteral("quick");
    const QByteArray past = QByteArray(base.right(3)) + "XYZ"; // diff runs 3 bytes past the base's end

    // The cut stream keeps 26 of its 24 + 5 = 29 bytes, so 2 of the 5 announced diff bytes are
    // left. In the overflow case the first seek reaches the largest qint64 and the second adds 1,
    // while "a" and "b" fit the new size of 2. Byte strings with zeros inside get an explicit
    // length of 8, as a plain literal would end at the first zero.
    const PatchCase cases[] = {
        {"shorter than the magic", "ZYKPA", 5, {}, "Not a valid patch file"},
        {"wrong magic", "ZYKPATCX" + patchFile(streamOf({})).mid(8), 5, {}, "Not a valid patch file"},
        {"version 2", patchFile(streamOf({}), 2), 5, {}, "Unrecognized version of patch file"},
        {"whole file from one diff step", patchFile(streamOf({{diffBetween(base, target), {}, 0}})), target.size(),
         target, nullptr},
        {"extra bytes only", patchFile(streamOf({{{}, "fresh", 0}})), 5, "fresh", nullptr},
        {"seek forward then diff",
         patchFile(streamOf({{{}, {}, 4}, {diffBetween(base.mid(4, 5), shortTarget), {}, 0}})), 5, shortTarget,
         nullptr},
        {"negative seek reuses the base",
         patchFile(streamOf({{QByteArray(3, '\0'), {}, -3}, {QByteArray(3, '\0'), {}, 0}})), 6, "TheThe", nullptr},
        {"diff past the base's end adds nothing there",
         patchFile(streamOf({{{}, {}, base.size() - 3}, {QByteArray(3, '\0') + "XYZ", {}, 0}})), 6, past, nullptr},
        {"diff and extra past the new size", patchFile(streamOf({{QByteArray(4, '\0'), "12", 0}})), 5, {},
         "Failed applying patch"},
        {"diff longer than the new size", patchFile(streamOf({{QByteArray(6, '\0'), {}, 0}})), 5, {},
         "Failed applying patch"},
        {"stream cut short", patchFile(streamOf({{QByteArray(5, '\0'), {}, 0}}).left(26)), 5, {},
         "Failed applying patch"},
        {"negative diff length", patchFile(littleEndian64(-1) + littleEndian64(0) + littleEndian64(0)), 5, {},
         "Failed applying patch"},
        {"seek that overflows",
         patchFile(streamOf({{{}, "a", std::numeric_limits<qint64>::max()}, {{}, {}, 1}, {{}, "b", 0}})), 2, {},
         "Failed applying patch"},
        {"not compressed", QByteArrayLiteral("ZYKPATCH") + QByteArray("\x01\0\0\0\0\0\0\x05", 8) + "garbage", 5, {},
         "Failed applying patch"},
        // 22 bytes whose size field asks for 1.5 GB.
        {"size field beyond what the data can hold",
         QByteArrayLiteral("ZYKPATCH") + QByteArray("\x01\0\0\0\x60\0\0\0", 8) + qCompress("0123456789").mid(4), 5, {},
         "Failed applying patch: \"its size field claims more than its data can hold\""},
        // A stream far longer than any patch of a 5-byte file: refused before
        // it is inflated.
        {"size field beyond a patch of the target", patchFile(streamOf({{{}, "fresh", 0}}) + QByteArray(1 << 20, '\0')),
         5, {}, "Failed applying patch: \"its size field claims more than a patch of the file can hold\""},
    };
    for (const PatchCase& c : cases) {
        QFile::remove(outputPath());
        m_manager.resetStats();
        LogCapture log;
        // A failing case needs some checksum too; the warning checked below shows that the patch
        // was refused for the reason in its row instead.
        const QString md5 = c.expected.isNull() ? md5Of("anything") : md5Of(c.expected);
        const bool applied = apply(c.file, c.newSize, md5);
        EXPECT_EQ(applied, !c.expected.isNull()) << c.name;
        if (applied) {
            QFile output(outputPath());
            ASSERT_TRUE(output.open(QIODevice::ReadOnly)) << c.name;
            EXPECT_EQ(output.readAll(), c.expected) << c.name;
            EXPECT_EQ(m_manager.succeededCount(), 1u) << c.name;
        } else {
            EXPECT_EQ(log.count(c.warning), 1) << c.name << " " << qPrintable(log.joined());
            EXPECT_EQ(m_manager.failedCount(), 1u) << c.name;
            EXPECT_FALSE(QFile::exists(outputPath())) << c.name;
        }
        EXPECT_EQ(m_manager.requestedCount(), 1) << c.name;
    }
}

TEST_F(PatchManagerTest, ChecksumOrBaseTroubleLeavesNoOutput)
{
    const QByteArray file = patchFile(streamOf({{{}, "fresh", 0}}));
    {
        LogCapture log;
        // The stream is sound and yields the 5 bytes asked for, so the checksum alone decides.
        EXPECT_FALSE(apply(file, 5, md5Of("stale")));
        EXPECT_EQ(log.count("Checksum does not match after applying patch"), 1);
    }
    {
        LogCapture log;
        // This patch takes no byte from the base, yet a base that can't be read still fails it.
        EXPECT_FALSE(apply(file, 5, md5Of("fresh"), m_dir.path() + "/no-such-base"));
        EXPECT_EQ(log.count("Couldn't read base file for patching:"), 1);
    }
    EXPECT_FALSE(QFile::exists(outputPath()));
    EXPECT_EQ(m_manager.failedCount(), 2u);
}

TEST_F(PatchManagerTest, StatisticsAreLoggedAfterEachQueue)
{
    {
        LogCapture log;
        m_manager.logStats("queue");
        EXPECT_EQ(log.count("No patches requested"), 1);
    }
    // One patch that works and two shorter than the magic give the 1, 3 and 2 in the line expected
    // below.
    EXPECT_TRUE(apply(patchFile(streamOf({{{}, "fresh", 0}})), 5, md5Of("fresh")));
    EXPECT_FALSE(apply("ZYK", 5, md5Of("fresh")));
    EXPECT_FALSE(apply("ZYK", 5, md5Of("fresh")));
    {
        LogCapture log;
        m_manager.logStats("Downloader for Main");
        EXPECT_EQ(log.count("Patched 1 files out of 3 requested ( 2 failed ) - Downloader for Main"), 1)
            << qPrintable(log.joined());
    }
    m_manager.resetStats();
    LogCapture log;
    m_manager.logStats("queue");
    EXPECT_EQ(log.count("No patches requested"), 1);
}

QSharedDataPointer<IndexEntry> entryNamed(const QString& name, const QString& cachedName)
{
    QSharedDataPointer<IndexEntry> entry(new IndexEntry);
    entry->name = name;
    entry->cachedName = cachedName;
    return entry;
}

TEST_F(PatchManagerTest, BaseComesFromTheMainServersReadyIndexes)
{
    EXPECT_FALSE(m_manager.getPatchBase(entryNamed("app:/Vyr.app/a", "x")));

    // Without a main server nothing changes.
    PatchManager::setBaseSource([] { return std::nullopt; });
    m_manager.setBaseIndex();
    EXPECT_FALSE(m_manager.getPatchBase(entryNamed("app:/Vyr.app/a", "x")));

    IndexPtr binary(new Index);
    binary->entries = {entryNamed("app:/Vyr.app/a", "aa/1"), entryNamed("app:/Vyr.app/b", "bb/2")};
    IndexPtr prefetch(new Index);
    prefetch->entries = {entryNamed("res:data/c", "cc/3"), entryNamed("res:data/b-copy", "bb/2")};
    PatchManager::setBaseSource([=] { return PatchManager::BaseIndexes{binary, prefetch}; });
    m_manager.setBaseIndex();
    // The source is set on the class, so it is cleared to keep it from other tests. The lookups
    // below still work, as setBaseIndex has already taken the indexes up.
    PatchManager::setBaseSource({});

    const auto a = m_manager.getPatchBase(entryNamed("app:/Vyr.app/a", "new"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cachedName, "aa/1");
    ASSERT_TRUE(m_manager.getPatchBase(entryNamed("res:data/c", "new")));
    // Combining leaves out an entry whose cached file is already listed.
    EXPECT_FALSE(m_manager.getPatchBase(entryNamed("res:data/b-copy", "new")));
    EXPECT_FALSE(m_manager.getPatchBase(entryNamed("app:/Vyr.app/unknown", "new")));

    // Ready again with the same build, the base stays; a new build of the
    // main server is the new base, also after the old one was looked up.
    PatchManager::setBaseSource([=] { return PatchManager::BaseIndexes{binary, prefetch}; });
    m_manager.setBaseIndex();
    EXPECT_EQ(m_manager.getPatchBase(entryNamed("app:/Vyr.app/b", "new"))->cachedName, "bb/2");
    IndexPtr next(new Index);
    next->entries = {entryNamed("app:/Vyr.app/a", "aa/9")};
    PatchManager::setBaseSource([=] { return PatchManager::BaseIndexes{next, prefetch}; });
    m_manager.setBaseIndex();
    PatchManager::setBaseSource({});
    const auto renewed = m_manager.getPatchBase(entryNamed("app:/Vyr.app/a", "new"));
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->cachedName, "aa/9");
    // Lookup goes by name: b-copy in prefetch still has the cached file bb/2, but that doesn't
    // make it a base for b.
    EXPECT_FALSE(m_manager.getPatchBase(entryNamed("app:/Vyr.app/b", "new")));
}

} // namespace
