/*
 * Makes sample client builds and writes them in two forms: single files under their cached names,
 * and one stream of compressed records cut into numbered chunks. The index text, the records and
 * the chunk list are all derived from the same file list, whose order they keep. Contents come
 * from a seeded generator, so a test can make the same build again. The MD5 helpers serve both the
 * writing side and the check of a cache folder against the list.
 */
#include "samplebuild.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtConcurrent>
#include <QtEndian>

#include <functional>

#include <random>

namespace {

// Words repeat with some noise between them, so the bytes compress about as
// well as typical client data instead of not at all or to nothing.
QByteArray generateContent(std::mt19937& random, int size)
{
    static const char* const words[] = {"vyr", "texture", "mesh", "sound", "shader", "0x1f", "level", "\n"};
    QByteArray bytes;
    bytes.reserve(size);
    // The last word or noise byte may overshoot the size, which the truncate below cuts off.
    while (bytes.size() < size) {
        bytes.append(words[random() % (sizeof(words) / sizeof(words[0]))]);
        bytes.append(char(random() & 0xff));
    }
    bytes.truncate(size);
    return bytes;
}

} // namespace

QList<SampleFile> SampleBuild::generateFiles(int count, quint32 seed, int sizeFrom, int sizeTo)
{
    std::mt19937 random(seed);
    // The distribution needs its lower bound not above the upper one; a sizeTo below sizeFrom
    // therefore yields files of exactly sizeFrom bytes.
    std::uniform_int_distribution<int> sizes(sizeFrom, qMax(sizeFrom, sizeTo));
    QList<SampleFile> files;
    files.reserve(count);
    for (int i = 0; i < count; ++i) {
        SampleFile file;
        // Sizes and contents draw from the same generator, so one more or one fewer draw here
        // changes every later file of a given seed.
        file.content = generateContent(random, sizes(random));
        // The number keeps equal contents apart, as different client files
        // with the same bytes would be apart in a real build.
        const QString md5 = md5Hex(file.content + QByteArray::number(i));
        file.name = QStringLiteral("app:/Vyr.app/Contents/Resources/data/file%1.bin").arg(i);
        // Because the number went into this hash, cachedName is not the MD5 of the content; code
        // that verifies content must hash it separately.
        file.cachedName = md5.left(2) + QLatin1Char('/') + md5;
        files.append(file);
    }
    return files;
}

QString SampleBuild::md5Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QString SampleBuild::md5OfFile(const QString& path)
{
    QFile file(path);
    // No hex digest can equal this text, so missingFromCache counts a file it cannot open as
    // missing.
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QStringList SampleBuild::missingFromCache(const QString& cacheFolder, const QList<SampleFile>& files)
{
    QStringList missing;
    for (const SampleFile& file : files) {
        // Compares with the MD5 of the expected content, so a file that is present but damaged or
        // cut short is reported too.
        if (!file.cachedName.startsWith(QLatin1String("sym:"))
            && md5OfFile(cacheFolder + QLatin1Char('/') + file.cachedName) != md5Hex(file.content))
            missing.append(file.cachedName);
    }
    return missing;
}

QByteArray SampleBuild::indexText(const QList<SampleFile>& files)
{
    QByteArray text;
    for (const SampleFile& file : files) {
        const QByteArray size = QByteArray::number(file.content.size());
        // The mode is written in decimal: 0755 appears as 493 and 0644 as 420.
        text += file.name.toUtf8() + ',' + file.cachedName.toUtf8() + ',' + md5Hex(file.content).toLatin1() + ','
                + size + ',' + size + ',' + QByteArray::number(file.mode) + '\n';
    }
    return text;
}

QByteArray SampleBuild::record(const QByteArray& content)
{
    // qCompress writes the size prefix the record carries as its second
    // field, followed by the zlib stream (nothing at all for empty content).
    const QByteArray block = qCompress(content);
    QByteArray length(4, Qt::Uninitialized);
    // The length counts only the zlib stream, without the four size bytes qCompress puts in front:
    // a block of 104 bytes stores 100, low byte first. Empty content has a block of just those
    // four bytes and stores 0.
    qToLittleEndian<qint32>(qint32(block.size() - 4), length.data());
    return length + block;
}

QByteArray SampleBuild::bundleStream(const QList<SampleFile>& files)
{
    // Compressing is most of the time a large build takes to write; the
    // records are made side by side and joined in index order.
    const QList<QByteArray> records = QtConcurrent::blockingMapped<QList<QByteArray>>(
        files, std::function<QByteArray(const SampleFile&)>([](const SampleFile& file) { return record(file.content); }));
    qint64 size = 0;
    for (const QByteArray& r : records)
        size += r.size();
    QByteArray stream;
    stream.reserve(int(size));
    for (const QByteArray& r : records)
        stream += r;
    return stream;
}

QList<QByteArray> SampleBuild::splitIntoChunks(const QByteArray& stream, int chunkSize)
{
    QList<QByteArray> chunks;
    // Cuts by size alone, so a record may run across two chunks. Ten bytes with a chunkSize of 4
    // give chunks of 4, 4 and 2; an empty stream gives none. chunkSize must be above zero, or
    // offset would never advance.
    for (int offset = 0; offset < stream.size(); offset += chunkSize)
        chunks.append(stream.mid(offset, chunkSize));
    return chunks;
}

QString SampleBuild::chunkName(const QString& indexName, int number)
{
    return indexName + QStringLiteral(".bundle.") + QString::number(number);
}

QByteArray SampleBuild::chunkList(const QString& indexName, const QList<QByteArray>& chunks)
{
    QJsonArray list;
    for (int i = 0; i < chunks.size(); ++i) {
        // Chunk numbers start at 1, and write() must name its files the same way. Size and
        // checksum describe the chunk's bytes as stored, still compressed.
        list.append(QJsonObject{{QStringLiteral("name"), chunkName(indexName, i + 1)},
                                {QStringLiteral("size"), chunks[i].size()},
                                {QStringLiteral("checksum"), md5Hex(chunks[i])}});
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

QString SampleBuild::writeFile(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot create the folder of ") + path;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot open ") + path + QStringLiteral(": ") + file.errorString();
    // The flush brings out errors of buffered bytes while they can still be returned; the
    // destructor would close the file without reporting them.
    if (file.write(bytes) != bytes.size() || !file.flush())
        return QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString();
    return QString();
}

QString SampleBuild::write(const QString& folder, const QString& build, const QString& indexName,
                           const QList<SampleFile>& files, int chunkSize)
{
    for (const SampleFile& file : files) {
        // Skipped only as a single file: the entry keeps its index line and its record in the
        // bundle stream, so the two still match one to one.
        if (file.cachedName.startsWith(QLatin1String("sym:")))
            continue;
        const QString error = writeFile(folder + QLatin1Char('/') + file.cachedName, file.content);
        if (!error.isEmpty())
            return error;
    }
    QString error = writeFile(folder + QLatin1Char('/') + indexName, indexText(files));
    if (!error.isEmpty())
        return error;

    const QString bundleFolder = folder + QStringLiteral("/bundles/") + build + QLatin1Char('/');
    const QList<QByteArray> chunks = splitIntoChunks(bundleStream(files), chunkSize);
    error = writeFile(bundleFolder + indexName + QStringLiteral(".bundle.chunks"), chunkList(indexName, chunks));
    for (int i = 0; error.isEmpty() && i < chunks.size(); ++i)
        error = writeFile(bundleFolder + chunkName(indexName, i + 1), chunks[i]);
    return error;
}
