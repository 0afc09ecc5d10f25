/*
 * Unpacks generated and hand-made bundles into the resource-files folder and checks the files on
 * disk, the signals, the telemetry and the error reports. A test makes a list of files, places
 * their records as chunks and calls unpack(), which runs the unpacker to its end and leaves what
 * it reported in the fixture's members. For a bad bundle, the index comes from one list and the
 * stream from an altered copy. A chunk fault or a cancel ends in "error" alone; bad records give
 * one "error" and then "finished", with the good files written.
 */
#include "bundleunpacker.h"
#include "generatedbuild.h"
#include "logcapture.h"
#include "paths.h"
#include "unpackingtelemetry.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// One call of the failed sink. A record of the wrong size makes two of these, so their number is
// not the number of bad files.
struct FailedStage {
    QString fileName;
    UnpackingTelemetry::Stage stage;
};

// A missing file gives a marker instead of no bytes; otherwise the check of an entry with empty
// content would pass without its file.
QByteArray fileAt(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Encodes the length field that starts a bundle record. After it come the claimed size in four
// big-endian bytes and the zlib stream, and the length counts the stream alone.
QByteArray littleEndian32(qint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// Files every test can tell apart: text, binary noise, a link record and
// empty content.
QList<SampleFile> mixedFiles()
{
    QList<SampleFile> files = GeneratedBuild::files(12, 1, 2500);
    // The link lands at index 3, and tests that use this list skip that index when they look for
    // written files.
    files.insert(3, SampleFile{QStringLiteral("app:/Vyr.app/Contents/Frameworks/Current"),
                               QStringLiteral("sym:app:/Vyr.app/Contents/Frameworks/A"), QByteArray("A"), 0755});
    // The name is the MD5 of no bytes, below a folder named after its first two digits.
    files.insert(6, SampleFile{QStringLiteral("app:/Vyr.app/Contents/Resources/empty.txt"),
                               QStringLiteral("d4/d41d8cd98f00b204e9800998ecf8427e"), QByteArray(), 0644});
    return files;
}

class BundleUnpackerTest : public ::testing::Test
{
protected:
    // The resource-files folder is the same for each test, so it is removed first: files left by
    // an earlier test would pass for written ones or break the checks for missing ones.
    void SetUp() override
    {
        m_res = Paths::getResFilesFolder();
        QDir(m_res).removeRecursively();
        UnpackingTelemetry::Sinks sinks;
        // The hook runs inside the unpacker's own call, which lets a test cancel at exactly this
        // point, before any entry is written.
        sinks.started = [this](unsigned chunks, unsigned files, const QUuid& id) {
            m_started.append({chunks, files});
            EXPECT_EQ(id, m_updateId);
            if (m_onStarted)
                m_onStarted();
        };
        sinks.failed = [this](const QString& fileName, UnpackingTelemetry::Stage stage, const QUuid&) {
            // The report is recorded before the hook runs, so a hook that cancels still leaves the
            // failure in the list.
            m_failedStages.append({fileName, stage});
            if (m_onFailedStage)
                m_onFailedStage();
        };
        sinks.completed = [this](unsigned chunks, unsigned files, unsigned long long bytes, const QUuid&) {
            m_completed.append({chunks, files, bytes});
        };
        UnpackingTelemetry::setSinks(sinks);
    }

    // The sinks capture this fixture and outlive it unless they are replaced; a later report would
    // then reach a destroyed object.
    void TearDown() override { UnpackingTelemetry::setSinks({}); }


    // Runs the unpacker over the chunks below the resource-files folder and
    // records its signals in order.
    void unpack(const IndexPtr& index, const QString& bundlePrefix, const QJsonArray& chunks,
                const QSet<int>& checkedChunks = {})
    {
        BundleUnpacker unpacker(m_updateId);
        // The checked chunks must be known before start(), since verifying the chunks is the first
        // thing it does.
        unpacker.setCheckedChunks(checkedChunks);
        QObject::connect(&unpacker, &BundleUnpacker::error, [this] { m_signals.append(QStringLiteral("error")); });
        QObject::connect(&unpacker, &BundleUnpacker::finished,
                         [this] { m_signals.append(QStringLiteral("finished")); });
        QObject::connect(&unpacker, &BundleUnpacker::progressUpdate,
                         [this](float fraction, const QString&) { m_progress.append(fraction); });
        // The function refers to the local unpacker, so it may be called only from a hook while
        // start() runs. It is cleared right afterwards, before the unpacker is destroyed.
        m_cancel = [&unpacker] { unpacker.cancel(); };
        // Does the whole work before it returns, calling sinks and slots on the way. That is why
        // tests can look at the signals and files directly after unpack(), without running an
        // event loop.
        unpacker.start(index, bundlePrefix, chunks);
        m_cancel = nullptr;
    }

    // Prefix and chunk list come from the build, but the index is passed separately, so that a
    // test can describe other files than the bundle holds.
    void unpack(const GeneratedBuild& build, const IndexPtr& index)
    {
        unpack(index, build.bundlePrefix(), QJsonDocument::fromJson(build.chunkList()).array());
    }

    // Puts a hand-made stream where the unpacker looks, cut into chunks of
    // chunkSize bytes, and unpacks it with the index of files.
    void unpackStream(const QList<SampleFile>& files, const QByteArray& stream, int chunkSize)
    {
        const QString prefix = QStringLiteral("bundles/1/hand.idx");
        const QList<QByteArray> chunks = SampleBuild::splitIntoChunks(stream, chunkSize);
        GeneratedBuild::placeChunks(m_res, prefix, chunks);
        // This build serves only for its index; its own chunks are never placed. The stream may
        // therefore differ from what the index promises.
        GeneratedBuild indexOnly(files);
        unpack(indexOnly.index(), prefix,
               QJsonDocument::fromJson(SampleBuild::chunkList(QStringLiteral("hand.idx"), chunks)).array());
    }

    QString cached(const QString& cachedName) const { return m_res + QLatin1Char('/') + cachedName; }

    // The range is half open: from is checked, to is not. With from equal to to nothing is
    // checked, as for a cancel at the very first entry.
    void expectWritten(const QList<SampleFile>& files, int from, int to)
    {
        for (int i = from; i < to; ++i)
            EXPECT_EQ(fileAt(cached(files[i].cachedName)), files[i].content) << files[i].cachedName.toStdString();
    }

    // Takes the same half-open range as expectWritten, so the two can split a list at one index
    // without a gap or an overlap.
    void expectMissing(const QList<SampleFile>& files, int from, int to)
    {
        for (int i = from; i < to; ++i)
            EXPECT_FALSE(QFile::exists(cached(files[i].cachedName))) << files[i].cachedName.toStdString();
    }

    // Every file written but the ones named, which are missing.
    void expectWrittenExcept(const QList<SampleFile>& files, const QSet<int>& missing)
    {
        for (int i = 0; i < files.size(); ++i) {
            if (missing.contains(i))
                expectMissing(files, i, i + 1);
            else
                expectWritten(files, i, i + 1);
        }
    }

    // Chunk paths are numbered from 1, while the list of chunks counts from 0: chunkPath(3) is the
    // file of chunks()[2].
    int chunksOnDisk(const GeneratedBuild& build) const
    {
        int count = 0;
        for (int i = 1; i <= build.chunks().size(); ++i)
            count += QFile::exists(m_res + build.chunkPath(i)) ? 1 : 0;
        return count;
    }

    // Searches all folders below the resource-files folder, because a file cut off while being
    // written would lie in the folder of its entry, not at the top.
    QStringList temporaryFiles() const
    {
        QStringList found;
        QDirIterator it(m_res, {QStringLiteral("*.tmp")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }

    struct Completed {
        unsigned chunks;
        unsigned files;
        unsigned long long bytes;
    };

    QString m_res;
    // Passed to the unpacker and expected back in the started report, which ties the telemetry to
    // this one run.
    QUuid m_updateId = QUuid::createUuid();
    // Holds "error" and "finished" in the order they came, so a comparison with the whole list
    // also catches a signal sent twice.
    QStringList m_signals;
    LogCapture m_log;
    QList<float> m_progress;
    QList<QPair<unsigned, unsigned>> m_started;
    QList<FailedStage> m_failedStages;
    QList<Completed> m_completed;
    // The two hooks are empty unless a test sets them, and the sinks check for that before
    // calling.
    std::function<void()> m_onStarted;
    std::function<void()> m_onFailedStage;
    // Set only while unpack() runs. Calling it at another time would throw, as the function is
    // empty then.
    std::function<void()> m_cancel;
};

// Chunk sizes below a record header, below a typical record and above the
// whole stream: records and headers cross chunk boundaries in the first two.
class BundleUnpackerChunkSizeTest : public BundleUnpackerTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(BundleUnpackerChunkSizeTest, WritesEveryEntryAndDeletesTheChunks)
{
    const QList<SampleFile> files = mixedFiles();
    GeneratedBuild build(files, GetParam());
    build.placeChunks(m_res);
    const IndexPtr index = build.index();

    unpack(build, index);

    // The comparison with a list of one also proves that no "error" came before it.
    EXPECT_EQ(m_signals, QStringList{QStringLiteral("finished")});
    expectWritten(files, 0, 3);
    expectWritten(files, 4, files.size());
    // A link entry's record is read and dropped: it names no cached file.
    EXPECT_FALSE(QFileInfo::exists(m_res + QStringLiteral("/sym:app:")));
    EXPECT_EQ(chunksOnDisk(build), 0);
    EXPECT_TRUE(temporaryFiles().isEmpty());
    EXPECT_TRUE(m_log.errorReportKinds().isEmpty()) << m_log.errorReportKinds().join(',').toStdString();
    ASSERT_EQ(m_started.size(), 1);
    EXPECT_EQ(m_started[0].first, unsigned(build.chunks().size()));
    // The link entry counts here and in the completed report below, along with its one byte of
    // content, although no file is written for it.
    EXPECT_EQ(m_started[0].second, unsigned(files.size()));
    ASSERT_EQ(m_completed.size(), 1);
    qint64 total = 0;
    for (const SampleFile& file : files)
        total += file.content.size();
    EXPECT_EQ(m_completed[0].files, unsigned(files.size()));
    EXPECT_EQ(m_completed[0].bytes, static_cast<unsigned long long>(total));
    ASSERT_FALSE(m_progress.isEmpty());
    // The last progress must be exactly 1, not merely close to it, so that a display fed by it
    // ends at the full mark.
    EXPECT_EQ(m_progress.last(), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, BundleUnpackerChunkSizeTest, ::testing::Values(3, 200, 1 << 20));

// Records are inflated several at a time and in steps: large records
// crossing many chunks, far more records than are let ahead of the calling
// thread, a bad record near the end and a stale file where one belongs. Every
// file must come out whole, the old one replaced, and the failures must be
// reported in index order.
TEST_F(BundleUnpackerTest, ManyAndLargeRecordsAcrossChunksAreUnpackedInIndexOrder)
{
    QList<SampleFile> files = GeneratedBuild::files(150, 10, 500, 3);
    for (int i : {5, 90}) {
        // Noise: the compressed record is as large, more than one piece.
        QByteArray large(5 << 18, Qt::Uninitialized);
        // A simple generator seeded with the file's index gives the two files different bytes, the
        // same on each run. Unsigned arithmetic wraps by definition, and the top byte is taken
        // because the low bits of such a generator repeat quickly.
        quint32 state = quint32(i);
        for (char& byte : large) {
            state = state * 1664525u + 1013904223u;
            byte = char(state >> 24);
        }
        files[i].content = large;
    }
    // The copy goes into the bundle and the untouched list into the index. Record 130 keeps its
    // length and can fail only its checksum; record 145 is one byte too long and fails its size
    // check.
    QList<SampleFile> bundled = files;
    bundled[130].content[0] = char(bundled[130].content[0] ^ 0x20);
    bundled[145].content.append('x');
    GeneratedBuild build(bundled, 256 * 1024);
    ASSERT_GE(build.chunks().size(), 4);
    build.placeChunks(m_res);
    GeneratedBuild indexOnly(files);
    const IndexPtr index = indexOnly.index();
    // A file with other content already lies where entry 90 belongs. It must not be taken for a
    // finished one, and expectWrittenExcept below compares its new bytes.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(cached(files[90].cachedName)).path()));
    QFile stale(cached(files[90].cachedName));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("an older file");
    stale.close();

    unpack(index, build.bundlePrefix(), QJsonDocument::fromJson(build.chunkList()).array());

    // Two records are bad, yet "error" comes once, and the run still goes on to "finished".
    EXPECT_EQ(m_signals, (QStringList{QStringLiteral("error"), QStringLiteral("finished")}));
    expectWrittenExcept(files, {130, 145});
    // Record 130 is reported once and record 145 twice. The fixed positions check that threads
    // finishing out of order do not change the order of the reports.
    ASSERT_EQ(m_failedStages.size(), 3);
    EXPECT_EQ(m_failedStages[0].fileName, files[130].cachedName);
    EXPECT_EQ(m_failedStages[0].stage, UnpackingTelemetry::Stage::Checksum);
    EXPECT_EQ(m_failedStages[1].fileName, files[145].cachedName);
    EXPECT_EQ(m_failedStages[1].stage, UnpackingTelemetry::Stage::SizeValidation);
    EXPECT_EQ(m_failedStages[2].fileName, files[145].cachedName);
    EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(',').toStdString();
    // The chunks go even though two records failed, since the run reached the end of the bundle.
    EXPECT_EQ(chunksOnDisk(build), 0);
}

TEST_F(BundleUnpackerTest, ChecksumsMatchWhateverTheirLetterCase)
{
    const QList<SampleFile> files = GeneratedBuild::files(6, 10, 500);
    GeneratedBuild build(files, 200);
    build.placeChunks(m_res);
    IndexPtr index = build.index();
    // The reference matters: the shared pointer detaches when written through, so with a copy of
    // it the entry in the index would keep its lower-case checksum.
    for (QSharedDataPointer<IndexEntry>& entry : index->entries)
        entry->md5 = entry->md5.toUpper();
    QJsonArray chunks = QJsonDocument::fromJson(build.chunkList()).array();
    for (int i = 0; i < chunks.size(); ++i) {
        QJsonObject chunk = chunks[i].toObject();
        chunk[QStringLiteral("checksum")] = chunk.value(QStringLiteral("checksum")).toString().toUpper();
        // toObject() returned a copy, so the changed object has to be put back into the array.
        chunks[i] = chunk;
    }

    unpack(index, build.bundlePrefix(), chunks);

    EXPECT_EQ(m_signals, QStringList{QStringLiteral("finished")});
    expectWritten(files, 0, files.size());
    EXPECT_TRUE(m_log.errorReportKinds().isEmpty()) << m_log.errorReportKinds().join(',').toStdString();
}

TEST_F(BundleUnpackerTest, EmptyEntryStoredAsAZlibStreamOfNothingIsWrittenEmpty)
{
    // zlib's own encoding of no bytes, where the writer above stores none.
    const QByteArray emptyStream = QByteArray::fromHex("789c030000000001");
    QList<SampleFile> files = GeneratedBuild::files(2, 10, 50);
    files.insert(1, SampleFile{QStringLiteral("app:/Vyr.app/empty"), QStringLiteral("e0/empty"), QByteArray()});
    QByteArray stream = SampleBuild::record(files[0].content);
    // The record is written by hand: length 8 for the stream, a claimed size of 0, then the eight
    // bytes of the stream.
    stream += littleEndian32(emptyStream.size()) + QByteArray(4, '\0') + emptyStream;
    stream += SampleBuild::record(files[2].content);
    // Chunks of five bytes spread this 16-byte record over at least four of them, so the length,
    // the claim and the stream are all cut.
    unpackStream(files, stream, 5);

    EXPECT_EQ(m_signals, QStringList{QStringLiteral("finished")});
    expectWritten(files, 0, 3);
    EXPECT_TRUE(QFile::exists(cached(QStringLiteral("e0/empty"))));
}

// One way to spoil the third chunk, with the outcome expected of it. The chunk is at index 2 in
// both the list and the stored bytes.
struct ChunkFault {
    const char* name;
    // Changes what the list says of the chunk, or the bytes that will be placed on disk. It runs
    // before the chunks are placed, and a changed list is not brought into line with the bytes.
    std::function<void(QJsonArray& list, QList<QByteArray>& chunks)> apply;
    const char* reported;
    // False also for the chunk that was never placed, where nothing needs deleting. Of the chunks
    // that exist, only the one with wrong bytes at the right size is removed.
    bool chunkThreeStays;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// message would show the raw bytes of the struct.
void PrintTo(const ChunkFault& fault, std::ostream* out)
{
    *out << fault.name;
}

class BundleUnpackerChunkFaultTest : public BundleUnpackerTest, public ::testing::WithParamInterface<ChunkFault>
{
};

TEST_P(BundleUnpackerChunkFaultTest, RefusesTheBundleBeforeWritingAnything)
{
    const QList<SampleFile> files = GeneratedBuild::files(8, 300, 900);
    GeneratedBuild build(files, 300);
    // The third chunk must not be the last one, or the two faults planted here would fall on the
    // same chunk.
    ASSERT_GE(build.chunks().size(), 4);
    QJsonArray list = QJsonDocument::fromJson(build.chunkList()).array();
    QList<QByteArray> chunks = build.chunks();
    // The last chunk has wrong bytes too: only the first fault in chunk order
    // counts, and the later chunk is left alone.
    const int last = chunks.size();
    // The count is taken before the fault is applied, because the case of the missing chunk
    // shortens the list; the check of the last chunk below is left out then.
    chunks[last - 1][0] = char(chunks[last - 1][0] ^ 1);
    GetParam().apply(list, chunks);
    GeneratedBuild::placeChunks(m_res, build.bundlePrefix(), chunks);

    unpack(build.index(), build.bundlePrefix(), list);

    EXPECT_EQ(m_signals, QStringList{QStringLiteral("error")});
    EXPECT_EQ(m_log.errorReportKinds(), QStringList{QString::fromLatin1(GetParam().reported)});
    ASSERT_EQ(m_failedStages.size(), 1);
    EXPECT_EQ(m_failedStages[0].stage, UnpackingTelemetry::Stage::VerifyChunk);
    // For a chunk fault the report carries the full path of the chunk file, not the cached name of
    // an entry.
    EXPECT_EQ(m_failedStages[0].fileName, m_res + build.chunkPath(3));
    expectMissing(files, 0, files.size());
    // The chunks before the fault passed their checks and stay on disk although the bundle is
    // refused.
    EXPECT_TRUE(QFile::exists(m_res + build.chunkPath(1)));
    EXPECT_TRUE(QFile::exists(m_res + build.chunkPath(2)));
    EXPECT_EQ(QFile::exists(m_res + build.chunkPath(3)), GetParam().chunkThreeStays);
    if (chunks.size() == last) {
        EXPECT_TRUE(QFile::exists(m_res + build.chunkPath(last)));
    }
    EXPECT_TRUE(m_completed.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BundleUnpackerChunkFaultTest,
    ::testing::Values(
        ChunkFault{"NoChecksum",
                   [](QJsonArray& list, QList<QByteArray>&) {
                       QJsonObject chunk = list[2].toObject();
                       chunk.remove(QStringLiteral("checksum"));
                       list[2] = chunk;
                   },
                   "ChunkMissingChecksum", true},
        ChunkFault{"NoSize",
                   [](QJsonArray& list, QList<QByteArray>&) {
                       QJsonObject chunk = list[2].toObject();
                       chunk.remove(QStringLiteral("size"));
                       list[2] = chunk;
                   },
                   "ChunkMissingSize", true},
        ChunkFault{"OneByteShort",
                   [](QJsonArray&, QList<QByteArray>& chunks) { chunks[2].chop(1); },
                   "ChunkIncorrectSize", true},
        ChunkFault{"Missing", [](QJsonArray&, QList<QByteArray>& chunks) { chunks = chunks.mid(0, 2); },
                   "ChunkIncorrectSize", false},
        // A size no file has, or one that is no number, is not read as
        // something else.
        ChunkFault{"HugeSize",
                   [](QJsonArray& list, QList<QByteArray>&) {
                       QJsonObject chunk = list[2].toObject();
                       // The value is far outside the range of a 64-bit integer, where a plain
                       // conversion from double is undefined. It must be reported as a wrong size,
                       // not as a missing one.
                       chunk.insert(QStringLiteral("size"), 1e300);
                       list[2] = chunk;
                   },
                   "ChunkIncorrectSize", true},
        ChunkFault{"SizeAsText",
                   [](QJsonArray& list, QList<QByteArray>&) {
                       QJsonObject chunk = list[2].toObject();
                       // The digits are those of the right size, so the chunk would pass if text
                       // were turned into a number.
                       chunk.insert(QStringLiteral("size"), QString::number(chunk.value("size").toInt()));
                       list[2] = chunk;
                   },
                   "ChunkIncorrectSize", true},
        // Wrong bytes under the chunk's own name would pass for a finished
        // download next time: that chunk goes.
        ChunkFault{"WrongBytes",
                   [](QJsonArray&, QList<QByteArray>& chunks) { chunks[2][10] = char(chunks[2][10] ^ 1); },
                   "ChunkFailedVerification", false}),
    [](const ::testing::TestParamInfo<ChunkFault>& info) { return std::string(info.param.name); });

// A chunk the download has just checked is not hashed again: wrong bytes put
// into it afterwards are no longer seen as a chunk fault, but the records
// they spoil still fail their own checks and nothing wrong is written. The
// chunks not named are checked as before.
TEST_F(BundleUnpackerTest, AChunkTheDownloadCheckedIsNotHashedAgainYetItsRecordsAreChecked)
{
    const QList<SampleFile> files = GeneratedBuild::files(8, 300, 900);
    GeneratedBuild build(files, 300);
    ASSERT_GE(build.chunks().size(), 4);
    const QJsonArray list = QJsonDocument::fromJson(build.chunkList()).array();
    QList<QByteArray> chunks = build.chunks();
    // Bytes 20, 40 and so on up to 280 of the 300 are changed. The length stays the same, so the
    // size check cannot notice it, only the hash or the checks of the records.
    for (int i = 20; i < chunks[2].size(); i += 20)
        chunks[2][i] = char(chunks[2][i] ^ 0x55);

    struct Case {
        const char* name;
        // Chunk numbers count from 1, so 3 names the chunk spoilt at index 2.
        QSet<int> checked;
        bool refusedAsAChunkFault;
    };
    const Case cases[] = {
        {"the spoilt chunk named as checked", {3}, false},
        {"only the other chunks named", {1, 2, 4}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files written in the first case would otherwise be counted in the second, which expects
        // none.
        QDir(m_res).removeRecursively();
        m_signals.clear();
        m_failedStages.clear();
        GeneratedBuild::placeChunks(m_res, build.bundlePrefix(), chunks);

        unpack(build.index(), build.bundlePrefix(), list, c.checked);

        const bool chunkFault = std::any_of(m_failedStages.cbegin(), m_failedStages.cend(), [](const FailedStage& f) {
            return f.stage == UnpackingTelemetry::Stage::VerifyChunk;
        });
        EXPECT_EQ(chunkFault, c.refusedAsAChunkFault);
        // Both cases begin with "error", the first from bad records and the second from the
        // refused chunk. value(0) gives an empty string when no signal came, so the check fails
        // instead of reading past the list.
        EXPECT_EQ(m_signals.value(0), QStringLiteral("error"));
        int written = 0;
        for (const SampleFile& file : files) {
            if (!QFile::exists(cached(file.cachedName)))
                continue;
            ++written;
            EXPECT_EQ(fileAt(cached(file.cachedName)), file.content) << file.cachedName.toStdString();
        }
        if (c.refusedAsAChunkFault) {
            EXPECT_EQ(written, 0);
        } else {
            // Records that lie wholly outside the spoilt chunk are still written, while at least
            // one that reaches into it is not. Which ones depends on where the chunk boundaries
            // fall, so only the limits are checked.
            EXPECT_GT(written, 0);
            EXPECT_LT(written, files.size());
        }
    }
}

TEST_F(BundleUnpackerTest, RecordWithWrongContentIsLeftOutAndTheRestWritten)
{
    QList<SampleFile> files = GeneratedBuild::files(8, 100, 1200);
    QList<SampleFile> bundled = files;
    bundled[2].content[0] = char(bundled[2].content[0] ^ 0x20); // same length, other bytes
    bundled[5].content.append('x');                              // one byte too many
    GeneratedBuild build(bundled, 700);
    build.placeChunks(m_res);
    GeneratedBuild indexOnly(files);
    const IndexPtr index = indexOnly.index();
    // The index built from the unaltered files takes on the name and build of the bundle, so that
    // it differs from the bundle's own index only in the two entries.
    index->setName(build.indexName());
    index->setBuild(build.build());

    unpack(build, index);

    EXPECT_EQ(m_signals, (QStringList{QStringLiteral("error"), QStringLiteral("finished")}));
    expectWrittenExcept(files, {2, 5});
    EXPECT_EQ(chunksOnDisk(build), 0);
    // The first report belongs to entry 2, the other two to entry 5: a record of the wrong size is
    // reported for its size and then for its checksum as well.
    EXPECT_EQ(m_log.errorReportKinds(), (QStringList{QStringLiteral("IncorrectChecksum"), QStringLiteral("IncorrectSize"),
                                      QStringLiteral("IncorrectChecksum")}));
    ASSERT_EQ(m_failedStages.size(), 3);
    EXPECT_EQ(m_failedStages[0].fileName, files[2].cachedName);
    EXPECT_EQ(m_failedStages[0].stage, UnpackingTelemetry::Stage::Checksum);
    EXPECT_EQ(m_failedStages[1].stage, UnpackingTelemetry::Stage::SizeValidation);
    ASSERT_EQ(m_completed.size(), 1);
    // Two of the eight entries failed. The byte count below likewise adds up only the contents
    // that were written.
    EXPECT_EQ(m_completed[0].files, 6u);
    EXPECT_EQ(m_completed[0].bytes,
              static_cast<unsigned long long>(files[0].content.size() + files[1].content.size()
                                              + files[3].content.size() + files[4].content.size()
                                              + files[6].content.size() + files[7].content.size()));
}

// A length field that cannot be right ends what can be read: the records
// before it are written, it and every later one fail, nothing is read past
// the chunks and nothing of the claimed size is allocated.
TEST_F(BundleUnpackerTest, CorruptRecordLengthFailsThatRecordAndTheRest)
{
    const QList<SampleFile> files = GeneratedBuild::files(5, 50, 400);
    const struct {
        const char* name;
        // Takes the place of the third record, at index 2, so the two before it can still be read.
        QByteArray third;
    } cases[] = {
        {"negative", littleEndian32(-20) + QByteArray(40, 'z')},
        {"beyond the end", littleEndian32(0x7ffffff0) + QByteArray(40, 'z')},
        {"header cut short", QByteArray("\x05\x00", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_res).removeRecursively();
        m_signals.clear();
        QByteArray stream = SampleBuild::record(files[0].content) + SampleBuild::record(files[1].content) + c.third;
        // The short header has to be the end of the stream. Records after it would supply its
        // missing bytes and turn it into some other length.
        if (QByteArray(c.name) != "header cut short")
            stream += SampleBuild::record(files[3].content) + SampleBuild::record(files[4].content);
        unpackStream(files, stream, 64);

        // Three entries fail in each case, but "error" is sent once, and the run still finishes.
        EXPECT_EQ(m_signals, (QStringList{QStringLiteral("error"), QStringLiteral("finished")}));
        expectWritten(files, 0, 2);
        expectMissing(files, 2, 5);
    }
}

// The size a record claims is checked against its entry before anything is
// inflated, and inflation stops at the entry's size: a small record can
// neither claim nor expand to gigabytes. Each such record fails its size
// check; the records after it are still found.
TEST_F(BundleUnpackerTest, RecordClaimingOrExpandingBeyondItsEntryIsBadBeforeItIsInflated)
{
    QList<SampleFile> files = GeneratedBuild::files(5, 50, 400);
    files[1].content = QByteArray(10, 'a');
    files[3].content = QByteArray(10, 'b');
    // This block is honest about its 4194304 bytes, and its entry allows 10: comparing the two
    // numbers is enough to refuse it.
    QByteArray claimsTooMuch = qCompress(QByteArray(4 << 20, 'a'));
    QByteArray expandsTooFar = qCompress(QByteArray(4 << 20, 'b'));
    // Here the claim is made to agree with the entry's 10 bytes, so the check of the claim passes
    // and only the inflation can find that the stream goes on.
    qToBigEndian<quint32>(10, expandsTooFar.data());
    // The length field leaves out the four claim bytes that qCompress put in front, hence the size
    // minus 4. With a wrong length the records after it would not be found.
    const QByteArray stream = SampleBuild::record(files[0].content) + littleEndian32(claimsTooMuch.size() - 4)
                              + claimsTooMuch + SampleBuild::record(files[2].content)
                              + littleEndian32(expandsTooFar.size() - 4) + expandsTooFar
                              + SampleBuild::record(files[4].content);
    unpackStream(files, stream, 1000);

    EXPECT_EQ(m_signals, (QStringList{QStringLiteral("error"), QStringLiteral("finished")}));
    expectWrittenExcept(files, {1, 3});
    EXPECT_EQ(m_log.count(QStringLiteral("Bundle record of %1 claims 4194304 bytes, its entry 10; not inflated")
                              .arg(files[1].cachedName)),
              1)
        << m_log.joined().toStdString();
    EXPECT_EQ(m_log.count(QStringLiteral("Bundle record of %1 does not inflate to its 10 bytes").arg(files[3].cachedName)),
              1);
    // Two reports for each bad record, the size first; the second record's therefore start at
    // index 2.
    ASSERT_EQ(m_failedStages.size(), 4);
    EXPECT_EQ(m_failedStages[0].fileName, files[1].cachedName);
    EXPECT_EQ(m_failedStages[0].stage, UnpackingTelemetry::Stage::SizeValidation);
    EXPECT_EQ(m_failedStages[2].fileName, files[3].cachedName);
    EXPECT_EQ(m_failedStages[2].stage, UnpackingTelemetry::Stage::SizeValidation);
}

// With an index one line shorter than its bundle the records shift by one,
// and a link entry can meet its target's record, size and MD5 alike; it is
// still never written, under a "sym:" name or any other.
TEST_F(BundleUnpackerTest, LinkEntryRecordIsDroppedEvenWhenItWouldPassItsChecks)
{
    const SampleFile target{QStringLiteral("app:/Vyr.app/Contents/Frameworks/A"), QStringLiteral("7f/target"),
                            QByteArray("A")};
    const SampleFile link{QStringLiteral("app:/Vyr.app/Contents/Frameworks/Current"),
                          QStringLiteral("sym:app:/Vyr.app/Contents/Frameworks/A"), QByteArray("A"), 0755};
    const QList<SampleFile> extra = GeneratedBuild::files(1, 20, 30);
    // The stream has one record more than the index has entries. The target's entry meets the
    // extra file's record and fails, the link's entry meets the target's "A" and would pass, and
    // the last entry meets the link's "A" and fails.
    const QByteArray stream = SampleBuild::bundleStream({extra[0], target, link, extra[0]});
    unpackStream(QList<SampleFile>{target, link, extra[0]}, stream, 7);

    EXPECT_EQ(m_signals, (QStringList{QStringLiteral("error"), QStringLiteral("finished")}));
    QDirIterator it(m_res, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        EXPECT_FALSE(path.contains(QLatin1String("sym:"))) << path.toStdString();
    }
    // The target's own record was read for the link entry, so nothing correct was left for the
    // target.
    EXPECT_FALSE(QFile::exists(cached(target.cachedName)));
}

// Sizes come from downloaded data: their sum is checked, never left to wrap.
TEST_F(BundleUnpackerTest, SizesThatCannotBeSummedRefuseTheBundle)
{
    const QList<SampleFile> files = GeneratedBuild::files(3, 50, 100);
    GeneratedBuild build(files, 256);
    build.placeChunks(m_res);
    const IndexPtr index = build.index();
    // The first two sizes can still be added only up to the limit; with the 20 of the third entry
    // the sum passes the largest qint64 in any case.
    index->entries[1]->size = std::numeric_limits<qint64>::max() - 10;
    index->entries[2]->size = 20;

    unpack(build, index);

    // Without "finished" this is a refusal of the whole bundle, unlike a single bad record, and
    // even the entry with a correct size is not written.
    EXPECT_EQ(m_signals, QStringList{QStringLiteral("error")});
    EXPECT_EQ(m_log.count(QStringLiteral("The sizes of the index cannot be summed")), 1);
    expectMissing(files, 0, files.size());
    EXPECT_TRUE(m_completed.isEmpty());
}

TEST_F(BundleUnpackerTest, EntryThatCannotBeWrittenLeavesNoFileAndCountsAsFailed)
{
    const QList<SampleFile> files = GeneratedBuild::files(4, 100, 300);
    GeneratedBuild build(files, 256);
    build.placeChunks(m_res);
    // A folder where the file belongs: the rename cannot replace it.
    ASSERT_TRUE(QDir().mkpath(cached(files[1].cachedName)));

    unpack(build, build.index());

    // A failed write is treated like a bad record: it is remembered as an error while the entries
    // after it are still unpacked.
    EXPECT_EQ(m_signals, (QStringList{QStringLiteral("error"), QStringLiteral("finished")}));
    EXPECT_TRUE(QFileInfo(cached(files[1].cachedName)).isDir());
    expectWritten(files, 0, 1);
    expectWritten(files, 2, 4);
    // The content had a temporary file before the rename was refused, and that file must go as
    // well.
    EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(',').toStdString();
    ASSERT_EQ(m_completed.size(), 1);
    EXPECT_EQ(m_completed[0].files, 3u);
}

TEST_F(BundleUnpackerTest, FolderLinkLeadingOutOfTheCacheIsNotWrittenThrough)
{
    const QList<SampleFile> files = GeneratedBuild::files(4, 100, 300);
    GeneratedBuild build(files, 256);
    build.placeChunks(m_res);
    QTemporaryDir outside;
    // Takes the first part of the cached name, the folder the unpacker would otherwise make
    // itself, and puts the link in its place.
    const QString folder = files[1].cachedName.section(QLatin1Char('/'), 0, 0);
    ASSERT_TRUE(QFile::link(outside.path(), cached(folder)));

    unpack(build, build.index());

    EXPECT_EQ(m_signals, (QStringList{QStringLiteral("error"), QStringLiteral("finished")}));
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    ASSERT_EQ(m_completed.size(), 1);
    // This count relies on the other three generated files having folders of their own; one
    // sharing the linked folder would fail too.
    EXPECT_EQ(m_completed[0].files, 3u);
}

TEST_F(BundleUnpackerTest, CancelBeforeTheFirstEntryWritesNothing)
{
    const QList<SampleFile> files = GeneratedBuild::files(4, 100, 300);
    GeneratedBuild build(files, 256);
    build.placeChunks(m_res);
    // The started report comes after the chunks were accepted and before the first entry, so the
    // cancel arrives while nothing is written.
    m_onStarted = [this] { m_cancel(); };

    unpack(build, build.index());

    EXPECT_EQ(m_signals, QStringList{QStringLiteral("error")});
    expectMissing(files, 0, files.size());
    // A cancelled run keeps its chunks, and it sends neither "finished" nor a completed report.
    EXPECT_EQ(chunksOnDisk(build), build.chunks().size());
    EXPECT_TRUE(m_completed.isEmpty());
}

TEST_F(BundleUnpackerTest, CancelDuringUnpackingStopsAtTheNextEntry)
{
    QList<SampleFile> files = GeneratedBuild::files(6, 100, 300);
    QList<SampleFile> bundled = files;
    // The bad record only serves as a trigger: its failure report is the moment at which the test
    // can cancel.
    bundled[2].content[0] = char(bundled[2].content[0] ^ 0x20);
    GeneratedBuild build(bundled, 256);
    build.placeChunks(m_res);
    GeneratedBuild indexOnly(files);
    const IndexPtr index = indexOnly.index();
    // The failure of the bad third entry is sent from within its checks.
    m_onFailedStage = [this] { m_cancel(); };

    unpack(index, build.bundlePrefix(), QJsonDocument::fromJson(build.chunkList()).array());

    EXPECT_EQ(m_signals, QStringList{QStringLiteral("error")});
    expectWritten(files, 0, 2);
    // Entries 3 to 5 are good and may already be inflated by other threads when the cancel comes;
    // still none of them may be written.
    expectMissing(files, 2, 6);
    EXPECT_EQ(chunksOnDisk(build), build.chunks().size());
    EXPECT_TRUE(m_completed.isEmpty());
}

// Thousands of small records keep the threads as far ahead of the calling
// thread as they may be: they wait for room and are woken as it moves on, and
// a cancel finds some of them waiting. Each of these ends, with every file
// before the cancel in place and none after it.
TEST_F(BundleUnpackerTest, ThreadsWaitingForRoomAreWokenByEveryStepAndByACancel)
{
    const QList<SampleFile> files = GeneratedBuild::files(3000, 1, 40, 11);
    // The number of files is one past the last index, so as a cancel position it stands for a run
    // without a cancel.
    const int none = int(files.size());
    for (const int cancelAt : {none, 0, 1, 1500, none - 1}) {
        SCOPED_TRACE(cancelAt);
        QDir(m_res).removeRecursively();
        m_signals.clear();
        m_failedStages.clear();
        QList<SampleFile> bundled = files;
        // One byte too many makes this record fail its size check, and the failure report then
        // cancels the run. With cancelAt at 1500, files 0 to 1499 must exist and 1500 to 2999 must
        // not.
        if (cancelAt < none)
            bundled[cancelAt].content.append('x');
        GeneratedBuild build(bundled, 64 * 1024);
        build.placeChunks(m_res);
        GeneratedBuild indexOnly(files);
        // Set for the run without a cancel too, where no record is bad and so it is never called.
        m_onFailedStage = [this] { m_cancel(); };

        unpack(build, indexOnly.index());

        if (cancelAt == none) {
            EXPECT_EQ(m_signals, QStringList{QStringLiteral("finished")});
            expectWritten(files, 0, none);
        } else {
            EXPECT_EQ(m_signals, QStringList{QStringLiteral("error")});
            expectWritten(files, 0, cancelAt);
            expectMissing(files, cancelAt, none);
        }
        // Applies to each position of the cancel: threads stopped while waiting or working leave
        // no half-written file behind.
        EXPECT_TRUE(temporaryFiles().isEmpty());
    }
}

} // namespace
