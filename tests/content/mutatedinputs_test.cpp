// Index texts, bundle chunks and patch files come from the network. Each
// reader is fed a few hundred random mutations of a valid input, from a fixed
// seed so a failure repeats, and must neither crash nor let anything through
// that its checks should have stopped.

#include "bundleunpacker.h"
#include "indexparser.h"
#include "patchmanager.h"
#include "paths.h"
#include "safepath.h"
#include "samplebuild.h"
#include "unpackingtelemetry.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace {

// Gives lower-case hexadecimal digits, so a checksum in another case has to be lowered before it
// is compared with this.
QString md5Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// A file that cannot be opened and an empty file both give an empty array, so a caller that must
// tell them apart has to check for existence itself.
QByteArray fileAt(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Small changes of the kinds that find faults in readers: flipped bits,
// bytes put in or taken out, ranges repeated, inputs cut short, numbers at
// the edges of their range, and the separators of the text format.
class Mutator
{
public:
    // The same seed gives the same sequence of draws, so a round number from a failure message
    // leads back to the same input.
    explicit Mutator(quint32 seed) : m_random(seed) {}

    // Gives 0 to n - 1, and 0 for an n of 0 or less, so callers can pass the size of an empty
    // array.
    int below(int n) { return n <= 0 ? 0 : int(m_random.bounded(quint32(n))); }

    // Works on its own copy, so the valid input stays intact for the next round. It applies one to
    // four changes, but some of them can have no effect, so the result may equal the input and
    // tests must not expect each one to be refused.
    QByteArray mutate(QByteArray bytes)
    {
        const int rounds = 1 + below(4);
        for (int i = 0; i < rounds; ++i)
            mutateOnce(bytes);
        return bytes;
    }

private:
    void mutateOnce(QByteArray& bytes)
    {
        // Values at the edges of signed and unsigned 8-, 32- and 64-bit numbers. Written four
        // bytes wide they lose the upper half, so 0x100000000 becomes 0.
        static const quint64 edges[] = {0,           1,           0x7f,        0x80,
                                        0xff,        0x7fffffff,  0x80000000,  0xffffffff,
                                        0x100000000, 0x7fffffffffffffff, 0x8000000000000000, ~quint64(0)};
        static const char* const tokens[] = {",", "\n", "\r\n", "\r", " ", "..", "/", "\\", "app:/", "sym:",
                                             "-", "-1", "99999999999999999999", "//", "app:", "res:"};
        // May equal the size, which for an insertion means the end. The cases that change an
        // existing byte take it modulo the size, and check for an empty array first because that
        // modulo would divide by zero.
        const int at = below(bytes.size() + 1);
        switch (below(8)) {
        case 0:
            if (!bytes.isEmpty())
                bytes[at % bytes.size()] = char(bytes[at % bytes.size()] ^ (1 << below(8)));
            break;
        case 1:
            if (!bytes.isEmpty())
                bytes[at % bytes.size()] = char(below(256));
            break;
        case 2: {
            QByteArray inserted(1 + below(8), Qt::Uninitialized);
            for (char& byte : inserted)
                byte = char(below(256));
            bytes.insert(at, inserted);
            break;
        }
        case 3:
            // QByteArray stops at its end, so a range reaching past it is cut short and a start at
            // the very end removes nothing.
            bytes.remove(at, 1 + below(32));
            break;
        case 4: {
            // On an empty array this is 0 and the copied range is empty, so nothing is inserted.
            const int from = below(bytes.size());
            bytes.insert(at, bytes.mid(from, 1 + below(64)));
            break;
        }
        case 5:
            bytes.truncate(at);
            break;
        case 6: {
            const quint64 value = edges[below(int(std::size(edges)))];
            const int width = below(2) ? 8 : 4;
            // A number is written only where it fits entirely; near the end the input stays as it
            // was.
            if (at + width <= bytes.size()) {
                const bool little = below(2);
                // The type of the argument selects the width: the quint64 is written as eight
                // bytes, the cast to quint32 as four.
                if (width == 8)
                    writeNumber(value, little, bytes.data() + at);
                else
                    writeNumber(quint32(value), little, bytes.data() + at);
            }
            break;
        }
        default:
            bytes.insert(at, tokens[below(int(std::size(tokens)))]);
            break;
        }
    }

    // Exactly sizeof(value) bytes: the room was checked for that width.
    template <typename Number>
    static void writeNumber(Number value, bool little, char* at)
    {
        if (little)
            qToLittleEndian(value, at);
        else
            qToBigEndian(value, at);
    }

    // Each draw depends on those before it, including those a test makes through below(). An added
    // or removed draw changes the inputs that follow, and with them the counts the tests compare
    // with limits.
    QRandomGenerator m_random;
};

// Adds two unusual entries to the generated files: a link, whose cachedName begins "sym:", and an
// empty file with a blank in its name. Index and bundle tests thus meet both beside ordinary
// records.
QList<SampleFile> sampleFiles()
{
    QList<SampleFile> files = SampleBuild::generateFiles(6, 11, 0, 600);
    files.insert(2, SampleFile{QStringLiteral("app:/Vyr.app/Contents/Frameworks/Current"),
                               QStringLiteral("sym:app:/Vyr.app/Contents/Frameworks/A"), QByteArray("A"), 0755});
    files.insert(4, SampleFile{QStringLiteral("res:textures/a b.dds"), QStringLiteral("d4/empty"), QByteArray(), 0644});
    return files;
}

} // namespace

TEST(MutatedInputs, IndexTextIsParsedOrRefusedWholeAndTheSameFromAFile)
{
    // The blank lines at the end are skipped by the parser, so the input stays valid while
    // mutations can also strike white space and line ends.
    const QByteArray valid = SampleBuild::indexText(sampleFiles()) + "\r\n\n  \n";
    Mutator mutator(20240601);
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        const QByteArray text = mutator.mutate(valid);
        IndexParser inMemory;
        const bool parsed = inMemory.parse(text.constData(), static_cast<unsigned long>(text.size()));
        // QBuffer needs an array it may modify, so it gets a copy and the original stays const.
        QByteArray copy = text;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        IndexParser fromDevice;
        // Memory and device input must agree on acceptance, and further down on the refused line
        // or on the entries, since the device is read piece by piece while the other text is
        // whole.
        ASSERT_EQ(fromDevice.parse(buffer), parsed) << "round " << round;
        if (!parsed) {
            ++refused;
            ASSERT_FALSE(inMemory.getIndex());
            ASSERT_GT(inMemory.refusedLine(), 0);
            ASSERT_EQ(fromDevice.refusedLine(), inMemory.refusedLine()) << "round " << round;
            // There is no index to look at after a refusal.
            continue;
        }
        const auto& entries = inMemory.getIndex()->entries;
        ASSERT_EQ(fromDevice.getIndex()->entries.size(), entries.size()) << "round " << round;
        for (int i = 0; i < entries.size(); ++i) {
            const IndexEntry& entry = *entries[i];
            ASSERT_TRUE(SafePath::isIndexName(entry.name)) << "round " << round;
            ASSERT_TRUE(SafePath::isCachedName(entry.cachedName)) << "round " << round;
            ASSERT_GE(entry.size, 0);
            ASSERT_GE(entry.compressedSize, 0);
            ASSERT_EQ(fromDevice.getIndex()->entries[i]->cachedName, entry.cachedName);
            ASSERT_EQ(fromDevice.getIndex()->entries[i]->size, entry.size);
        }
    }
    // Both roads were taken many times.
    EXPECT_GT(refused, 2000);
    // Out of 20000 rounds, between a tenth and nine tenths must be refused. Outside that range the
    // mutations would exercise almost only one of the two outcomes.
    EXPECT_LT(refused, 18000);
}

namespace {

struct Step {
    // x bytes are rebuilt from the base plus stored differences, y bytes are taken from the patch
    // as they are, and z then moves the position in the base, backwards when negative.
    qint64 x, y, z;
};

// A patch that rebuilds target from base through the given steps.
QByteArray patchStream(const QByteArray& base, const QByteArray& target, const QList<Step>& steps)
{
    QByteArray stream;
    qint64 newPos = 0, oldPos = 0;
    // Each step becomes 24 bytes of little-endian numbers, then x differences, then y literal
    // bytes. The target position advances by x + y and the base position by x + z.
    for (const Step& step : steps) {
        QByteArray control(24, Qt::Uninitialized);
        qToLittleEndian(step.x, control.data());
        qToLittleEndian(step.y, control.data() + 8);
        qToLittleEndian(step.z, control.data() + 16);
        stream += control;
        for (qint64 i = 0; i < step.x; ++i) {
            const qint64 o = oldPos + i;
            // Positions outside the base count as 0, so the target byte itself is stored there.
            const quint8 from = o >= 0 && o < base.size() ? quint8(base[int(o)]) : 0;
            // The difference wraps modulo 256: a target byte of 3 over a base byte of 250 is
            // stored as 9, and 250 + 9 gives 3 again.
            stream += char(quint8(target[int(newPos + i)]) - from);
        }
        stream += target.mid(int(newPos + step.x), int(step.y));
        newPos += step.x + step.y;
        oldPos += step.x + step.z;
    }
    return stream;
}

QByteArray patchFile(const QByteArray& block)
{
    // The length 4 is given because the literal contains NULs; without it, only the first byte
    // would be kept.
    return QByteArrayLiteral("ZYKPATCH") + QByteArray("\x01\0\0\0", 4) + block;
}

} // namespace

TEST(MutatedInputs, PatchEitherRebuildsTheExactFileOrWritesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray base = SampleBuild::generateFiles(1, 5, 3000, 3000).first().content;
    QByteArray target = base;
    target.replace(100, 50, "changed bytes in the middle of the file");
    target.insert(1200, QByteArray(300, 'n'));
    // The steps reach 940, 2440 and 2540 bytes of the target, while the base position goes to
    // 1200, back to 700 and on to 3200. The last move is followed by no read from the base, and
    // the final step is empty.
    const QList<Step> steps = {{900, 40, 300}, {1500, 0, -2000}, {0, 100, 2500}, {0, 0, 0}};
    qint64 covered = 0;
    for (const Step& step : steps)
        covered += step.x + step.y;
    // The steps produce 940 + 1500 + 100 = 2540 bytes, so the target is cut to that length to
    // match the patch exactly.
    target.truncate(int(covered));
    const QByteArray stream = patchStream(base, target, steps);
    const QString basePath = dir.path() + "/base";
    const QString outputPath = dir.path() + "/out";
    {
        QFile file(basePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(base);
    }

    PatchManager manager;
    // Takes the patch by value because QBuffer needs an array it may modify. The size and checksum
    // passed on are those of the true target, so a damaged patch may succeed only by rebuilding
    // that exact file.
    const auto apply = [&](QByteArray patch) {
        QBuffer buffer(&patch);
        buffer.open(QIODevice::ReadOnly);
        return manager.applyPatch(basePath, outputPath, target.size(), md5Of(target), &buffer);
    };
    // The undamaged patch must work first, or the rounds below could pass with each patch failing
    // for some other reason.
    ASSERT_TRUE(apply(patchFile(qCompress(stream))));
    ASSERT_EQ(fileAt(outputPath), target);

    Mutator mutator(77);
    int applied = 0;
    for (int round = 0; round < 5000; ++round) {
        // Output left from an earlier round would make a failed patch look as if it had written
        // something.
        QFile::remove(outputPath);
        // The file as it travels, or the stream inside it before it is
        // compressed, so the step reader meets damage too.
        const QByteArray patch = round % 2 ? mutator.mutate(patchFile(qCompress(stream)))
                                           : patchFile(qCompress(mutator.mutate(stream)));
        if (apply(patch)) {
            ++applied;
            ASSERT_EQ(fileAt(outputPath), target) << "round " << round;
        } else {
            ASSERT_FALSE(QFile::exists(outputPath)) << "round " << round;
        }
    }
    // One patch before the loop and 5000 in it. Each request must be counted once, as a success or
    // a failure.
    EXPECT_EQ(manager.requestedCount(), 5001);
    EXPECT_EQ(manager.succeededCount() + manager.failedCount(), 5001u);
    EXPECT_EQ(manager.succeededCount(), unsigned(applied) + 1);
}

TEST(MutatedInputs, BundleWritesOnlyFilesThatMatchTheirEntries)
{
    UnpackingTelemetry::setSinks({});
    const QList<SampleFile> files = sampleFiles();
    const QByteArray validIndex = SampleBuild::indexText(files);
    const QByteArray validStream = SampleBuild::bundleStream(files);
    const QString res = Paths::getResFilesFolder();
    const QString prefix = QStringLiteral("bundles/9/m.idx");

    Mutator mutator(4242);
    int finished = 0;
    for (int round = 0; round < 200; ++round) {
        // Emptied each round, so whatever the walk below finds was put there by this round.
        QDir(res).removeRecursively();
        // Mostly damaged chunks under a chunk list that matches them, so the
        // records are read; now and then a damaged index over good chunks.
        const bool damageIndex = round % 5 == 0;
        const QByteArray indexText = damageIndex ? mutator.mutate(validIndex) : validIndex;
        const QByteArray stream = damageIndex ? validStream : mutator.mutate(validStream);
        IndexParser parser;
        if (!parser.parse(indexText.constData(), static_cast<unsigned long>(indexText.size())))
            continue;
        const IndexPtr index = parser.getIndex();
        // Chunk sizes from 64 to 2063 bytes move the places where a record is split between two
        // chunks.
        const QList<QByteArray> chunks = SampleBuild::splitIntoChunks(stream, 64 + mutator.below(2000));
        for (int i = 0; i < chunks.size(); ++i)
            ASSERT_TRUE(SampleBuild::writeFile(res + QLatin1Char('/') + prefix + QStringLiteral(".bundle.%1").arg(i + 1),
                                               chunks[i])
                            .isEmpty());
        const QJsonArray list = QJsonDocument::fromJson(SampleBuild::chunkList(QStringLiteral("m.idx"), chunks)).array();

        BundleUnpacker unpacker(QUuid::createUuid());
        QStringList signalsSeen;
        // Connected before start(), and the list is read as soon as start() returns, so the test
        // relies on the signals being emitted during that call.
        QObject::connect(&unpacker, &BundleUnpacker::error, [&] { signalsSeen.append(QStringLiteral("error")); });
        QObject::connect(&unpacker, &BundleUnpacker::finished, [&] { signalsSeen.append(QStringLiteral("finished")); });
        unpacker.start(index, prefix, list);

        // error() alone: refused before anything was written (sizes of a
        // damaged index that cannot be summed); the chunks stay.
        const bool refused = signalsSeen == QStringList{QStringLiteral("error")};
        ASSERT_TRUE(refused || signalsSeen == QStringList{QStringLiteral("finished")}
                    || signalsSeen == (QStringList{QStringLiteral("error"), QStringLiteral("finished")}))
            << "round " << round << ": " << signalsSeen.join(' ').toStdString();
        finished += refused ? 0 : 1;
        // Keyed by cachedName because that is the path under the folder. If a damaged index names
        // one twice, the later checksum replaces the earlier.
        QHash<QString, QString> md5ByCachedName;
        for (const auto& entry : index->entries)
            md5ByCachedName.insert(entry->cachedName, entry->md5);
        // Hidden files are included, so a stray file with a leading dot is caught as well.
        QDirIterator written(res, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (written.hasNext()) {
            const QString path = written.next();
            const QString cachedName = path.mid(res.size() + 1);
            // After a refusal only the chunks may be there; after finished() none of them may be
            // left, so each remaining file has to be an entry of the index.
            ASSERT_EQ(cachedName.startsWith(QLatin1String("bundles/")), refused) << "round " << round;
            if (refused)
                continue;
            ASSERT_FALSE(cachedName.startsWith(QLatin1String("sym:"))) << "round " << round;
            ASSERT_TRUE(md5ByCachedName.contains(cachedName)) << "round " << round << ": " << path.toStdString();
            // Letter case of a checksum carries no meaning.
            ASSERT_EQ(md5Of(fileAt(path)), md5ByCachedName.value(cachedName).toLower()) << "round " << round;
        }
    }
    // 40 of the 200 rounds damage the index and may be skipped or refused. The other 160 use the
    // valid one, so more than 130 should reach finished().
    EXPECT_GT(finished, 130);
    QDir(res).removeRecursively();
}
