#include "patchmanager.h"

#include "hashedcopy.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QIODevice>
#include <QMutex>
#include <QSaveFile>
#include <QtDebug>
#include <QtEndian>

#include <limits>

namespace {

const QByteArray magic = QByteArrayLiteral("ZYKPATCH");
constexpr qint32 supportedVersion = 1;

QMutex baseSourceMutex;
PatchManager::BaseSource installedBaseSource;

// The server pipeline knows the ready build's indexes; until it installs its
// source there is no base to patch from.
std::optional<PatchManager::BaseIndexes> noBase()
{
    return std::nullopt;
}

// Reads a patch stream front to back; every read is all or nothing.
class StreamReader
{
public:
    explicit StreamReader(const QByteArray& stream) : m_data(stream.constData()), m_left(stream.size()) {}

    bool readNumber(qint64& value)
    {
        if (m_left < 8)
            return false;
        value = qFromLittleEndian<qint64>(m_data);
        skip(8);
        return true;
    }

    bool readInto(char* target, qint64 count)
    {
        if (count > m_left)
            return false;
        memcpy(target, m_data, size_t(count));
        skip(count);
        return true;
    }

private:
    void skip(qint64 count)
    {
        m_data += count;
        m_left -= count;
    }

    const char* m_data;
    qint64 m_left;
};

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
    IndexPtr combined(new Index);
    combined->combine(indexes->binary);
    combined->combine(indexes->prefetch);
    m_baseIndex = IndexMap(combined);
}

QSharedDataPointer<IndexEntry> PatchManager::getPatchBase(const QSharedDataPointer<IndexEntry>& entry) const
{
    return m_baseIndex.value(entry->name);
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
    const QByteArray stream = qUncompress(patch->readAll());

    // The new content lives in one byte array, which holds less than 2 GiB.
    if (newSize < 0 || newSize >= std::numeric_limits<int>::max())
        return fail("Failed applying patch");
    QByteArray content(int(newSize), '\0');
    if (bspatch(base, content, stream) != 0)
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
    const qint64 baseSize = base.size();
    const qint64 newSize = newContent.size();
    char* target = newContent.data();
    StreamReader reader(stream);

    qint64 newPos = 0;
    qint64 oldPos = 0;
    while (newPos < newSize) {
        qint64 x = 0, y = 0, z = 0;
        if (!reader.readNumber(x) || !reader.readNumber(y) || !reader.readNumber(z))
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
