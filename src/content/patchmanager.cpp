#include "patchmanager.h"

#include "boundedinflater.h"
#include "hashedcopy.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QIODevice>
#include <QMutex>
#include <QSaveFile>
#include <QtDebug>
#include <QtEndian>

namespace {

const QByteArray magic = QByteArrayLiteral("ZYKPATCH");
constexpr qint32 supportedVersion = 1;
// x, y and z of one step.
constexpr qint64 controlSize = 24;

QMutex baseSourceMutex;
PatchManager::BaseSource installedBaseSource;

// The server pipeline knows the ready build's indexes; until it installs its
// source there is no base to patch from.
std::optional<PatchManager::BaseIndexes> noBase()
{
    return std::nullopt;
}

// Reads a patch stream front to back from memory; every read is all or
// nothing.
class StreamReader
{
public:
    explicit StreamReader(const QByteArray& stream) : m_data(stream.constData()), m_left(stream.size()) {}

    bool readInto(char* target, qint64 count)
    {
        if (count > m_left)
            return false;
        memcpy(target, m_data, size_t(count));
        m_data += count;
        m_left -= count;
        return true;
    }

private:
    const char* m_data;
    qint64 m_left;
};

// Reads a patch stream as it is inflated: diff and extra bytes go straight
// into the new content, so the stream itself is never held in memory.
class InflatingReader
{
public:
    explicit InflatingReader(BoundedInflater& inflater) : m_inflater(inflater) {}

    bool readInto(char* target, qint64 count) { return m_inflater.read(target, count); }

private:
    BoundedInflater& m_inflater;
};

template <typename Reader>
bool readNumber(Reader& reader, qint64& value)
{
    char bytes[8];
    if (!reader.readInto(bytes, sizeof bytes))
        return false;
    value = qFromLittleEndian<qint64>(bytes);
    return true;
}

// A patch stream holds the new content's bytes once, plus 24 bytes of
// control numbers per step, and a step that adds nothing has no use: a
// stream longer than this cannot be the patch of a file of newSize bytes.
qint64 maxPatchStreamSize(qint64 newSize)
{
    return newSize + controlSize * (newSize + 1);
}

template <typename Reader>
int applySteps(const QByteArray& base, QByteArray& newContent, Reader& reader)
{
    const qint64 baseSize = base.size();
    const qint64 newSize = newContent.size();
    char* target = newContent.data();

    qint64 newPos = 0;
    qint64 oldPos = 0;
    while (newPos < newSize) {
        qint64 x = 0, y = 0, z = 0;
        if (!readNumber(reader, x) || !readNumber(reader, y) || !readNumber(reader, z))
            return -1;
        if (x < 0 || y < 0 || x > newSize - newPos)
            return -1;
        if (!reader.readInto(target + newPos, x))
            return -1;
        // Diff bytes add to the base where the base has bytes; beyond its
        // ends they add nothing. oldPos may lie anywhere, so the overlap is
        // computed without forming oldPos + i for every i.
        const qint64 from = qMax<qint64>(oldPos, 0);
        const qint64 to = oldPos > baseSize - x ? baseSize : oldPos + x;
        for (qint64 o = from; o < to; ++o)
            target[newPos + (o - oldPos)] = char(quint8(target[newPos + (o - oldPos)]) + quint8(base[int(o)]));
        if (y > newSize - newPos - x)
            return -1;
        if (!reader.readInto(target + newPos + x, y))
            return -1;
        newPos += x + y;
        qint64 moved = 0;
        if (__builtin_add_overflow(oldPos, x, &moved) || __builtin_add_overflow(moved, z, &oldPos))
            return -1;
    }
    return 0;
}

const char* verdictText(BoundedInflater::Verdict verdict)
{
    switch (verdict) {
    case BoundedInflater::Verdict::Ok:
        break;
    case BoundedInflater::Verdict::Truncated:
        return "the patch is cut short";
    case BoundedInflater::Verdict::ClaimBeyondData:
        return "its size field claims more than its data can hold";
    case BoundedInflater::Verdict::ClaimBeyondLimit:
    case BoundedInflater::Verdict::WrongClaim:
        return "its size field claims more than a patch of the file can hold";
    case BoundedInflater::Verdict::Corrupt:
        return "its data is corrupt";
    }
    return "";
}

} // namespace

PatchManager* PatchManager::instance()
{
    static PatchManager* manager = new PatchManager;
    return manager;
}

PatchManager::PatchManager(QObject* parent) : QObject(parent) {}

void PatchManager::setBaseSource(BaseSource source)
{
    QMutexLocker lock(&baseSourceMutex);
    installedBaseSource = std::move(source);
}

void PatchManager::setBaseIndex()
{
    BaseSource source;
    {
        QMutexLocker lock(&baseSourceMutex);
        source = installedBaseSource ? installedBaseSource : BaseSource(noBase);
    }
    const std::optional<BaseIndexes> indexes = source();
    if (!indexes)
        return;
    // Every refresh that finds the build unchanged makes the server ready
    // again with the same indexes; the base is then what it was. A changed
    // base is looked up by name only when a patch asks for it, so the main
    // thread never walks a whole build here.
    if (m_baseIndexes && m_baseIndexes->binary == indexes->binary && m_baseIndexes->prefetch == indexes->prefetch)
        return;
    m_baseIndexes = indexes;
    m_baseIndex.reset();
}

QSharedDataPointer<IndexEntry> PatchManager::getPatchBase(const QSharedDataPointer<IndexEntry>& entry) const
{
    if (!m_baseIndexes)
        return {};
    if (!m_baseIndex) {
        IndexPtr combined(new Index);
        combined->combine(m_baseIndexes->binary);
        combined->combine(m_baseIndexes->prefetch);
        m_baseIndex = IndexMap(combined);
    }
    return m_baseIndex->value(entry->name);
}

void PatchManager::resetStats()
{
    m_requested = 0;
    m_failed = 0;
    m_succeeded = 0;
}

void PatchManager::logStats(const QString& label) const
{
    if (m_requested == 0) {
        qDebug() << "No patches requested";
        return;
    }
    qDebug().noquote() << "Patched" << m_succeeded.load() << "files out of" << m_requested.load() << "requested ("
             << m_failed.load() << "failed ) -" << label;
}

bool PatchManager::fail(const char* message, const QString& detail)
{
    if (detail.isEmpty())
        qWarning() << message;
    else
        qWarning() << message << detail;
    m_failed += 1;
    return false;
}

bool PatchManager::applyPatch(const QString& basePath, const QString& outputPath, qint64 newSize,
                              const QString& expectedMd5, QIODevice* patch)
{
    QElapsedTimer clock;
    clock.start();
    m_requested += 1;

    if (!patch->seek(0) || patch->read(magic.size()) != magic)
        return fail("Not a valid patch file");
    const QByteArray version = patch->read(4);
    if (version.size() != 4 || qFromLittleEndian<qint32>(version.constData()) != supportedVersion)
        return fail("Unrecognized version of patch file");

    QFile baseFile(basePath);
    if (!baseFile.open(QIODevice::ReadOnly))
        return fail("Couldn't read base file for patching:", basePath);
    const QByteArray base = baseFile.readAll();

    // The new content lives in one byte array, which holds less than 2 GiB.
    if (newSize < 0 || newSize > BoundedInflater::maxContentSize)
        return fail("Failed applying patch");
    // The size the block claims is checked before anything is allocated or
    // inflated: a few bytes can claim gigabytes.
    const QByteArray block = patch->readAll();
    BoundedInflater inflater(block.constData(), block.size(), maxPatchStreamSize(newSize));
    if (inflater.verdict() != BoundedInflater::Verdict::Ok)
        return fail("Failed applying patch:", QString::fromLatin1(verdictText(inflater.verdict())));
    QByteArray content(int(newSize), '\0');
    InflatingReader reader(inflater);
    if (applySteps(base, content, reader) != 0)
        return fail("Failed applying patch");

    const QString actual = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    if (!HashedCopy::sameMd5(actual, expectedMd5))
        return fail("Checksum does not match after applying patch");

    QSaveFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly))
        return fail("Couldn't open output file:", outputPath);
    if (output.write(content) != content.size() || !output.commit())
        return fail("Couldn't write output file:", outputPath);

    m_succeeded += 1;
    qDebug() << "applyPatch took" << float(clock.elapsed()) / 1000.0f << "seconds";
    return true;
}

int PatchManager::bspatch(const QByteArray& base, QByteArray& newContent, const QByteArray& stream)
{
    StreamReader reader(stream);
    return applySteps(base, newContent, reader);
}
