#include "bundleunpacker.h"

#include "chunkstream.h"
#include "exceptionlogger.h"
#include "helpers.h"
#include "paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QtDebug>
#include <QtEndian>

#include <cstdio>
#include <limits>
#include <new>

namespace {

const QString source = QStringLiteral("bundleunpacker");

// A record's zlib block is read whole into memory; no QByteArray can hold
// more than this.
constexpr qint64 maxBlockSize = std::numeric_limits<int>::max() - 64;

// The most deflate can shrink data: about 1032 to 1.
constexpr quint64 maxDeflateRatio = 1032;

QString md5Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// The MD5 of a whole file, read in blocks; empty when it cannot be read.
QString md5OfFile(QFile& file)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool resolvesInside(const QString& canonicalRoot, const QString& folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return !canonicalRoot.isEmpty() && !canonical.isEmpty()
           && (canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/')));
}

} // namespace

BundleUnpacker::BundleUnpacker(QUuid updateId, QObject* parent) : QObject(parent), m_updateId(updateId) {}

BundleUnpacker::~BundleUnpacker() = default;

void BundleUnpacker::cancel()
{
    m_cancelled.store(true);
}

QString BundleUnpacker::chunkPath(int number) const
{
    return m_resFilesFolder + QLatin1Char('/') + m_bundlePath + QStringLiteral(".bundle.%1").arg(number);
}

void BundleUnpacker::failStage(const QString& fileName, UnpackingTelemetry::Stage stage) const
{
    UnpackingTelemetry::unpackingBundlesFailed(fileName, stage, m_updateId);
}

void BundleUnpacker::chunkFailed(int number, const QString& type, const QString& message, int line)
{
    failStage(chunkPath(number), UnpackingTelemetry::Stage::VerifyChunk);
    ExceptionLogger::instance()->logException(type, message, QStringLiteral("verifyChunks"), source, line);
}

bool BundleUnpacker::verifyChunks(const QJsonArray& chunks)
{
    for (int number = 1; number <= chunks.size(); ++number) {
        const QJsonObject chunk = chunks.at(number - 1).toObject();
        if (!chunk.contains(QLatin1String("checksum"))) {
            chunkFailed(number, QStringLiteral("ChunkMissingChecksum"),
                        QStringLiteral("Chunk info is missing checksum"), 34);
            return false;
        }
        if (!chunk.contains(QLatin1String("size"))) {
            chunkFailed(number, QStringLiteral("ChunkMissingSize"), QStringLiteral("Chunk info is missing size"), 43);
            return false;
        }
        const int size = chunk.value(QLatin1String("size")).toInt();
        QFile file(chunkPath(number));
        if (file.size() != size) {
            chunkFailed(number, QStringLiteral("ChunkIncorrectSize"), QStringLiteral("Chunk size is incorrect"), 54);
            return false;
        }
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << "Couldn't open" << file.fileName();
            chunkFailed(number, QStringLiteral("ChunkFailedVerification"), QStringLiteral("Chunk failed verification"),
                        77);
            return false;
        }
        if (md5OfFile(file) != chunk.value(QLatin1String("checksum")).toString()) {
            file.close();
            // A chunk with the wrong bytes under its own name would be taken
            // as present by every later attempt; it goes, the others stay.
            QFile::remove(file.fileName());
            chunkFailed(number, QStringLiteral("ChunkFailedVerification"), QStringLiteral("Chunk failed verification"),
                        77);
            return false;
        }
    }
    qDebug() << "Bundle chunks passed verification";
    return true;
}

bool BundleUnpacker::readRecord(ChunkStream& stream, qint64 streamSize, const IndexEntry& entry, QByteArray& content)
{
    content.clear();
    try {
        if (m_streamBroken)
            return true;
        const QByteArray lengthField = stream.read(qMin<qint64>(4, streamSize - stream.position()));
        if (lengthField.size() < 4)
            return true;
        const qint64 length = qFromLittleEndian<qint32>(lengthField.constData());
        const qint64 blockSize = length + 4;
        if (length < 0 || blockSize > streamSize - stream.position() || blockSize > maxBlockSize) {
            qWarning() << "Bundle record of" << entry.cachedName << "claims" << length
                       << "bytes; the bundle is corrupt";
            m_streamBroken = true;
            return true;
        }
        const QByteArray block = stream.read(blockSize);
        if (block.size() < blockSize)
            return true;
        // qUncompress allocates what the block's size field claims. zlib
        // cannot expand data more than about a thousand times, so a claim
        // beyond that is a lie and is not trusted with an allocation.
        if (qFromBigEndian<quint32>(block.constData()) > quint64(length) * maxDeflateRatio + 64)
            return true;
        content = qUncompress(block);
        return true;
    } catch (const std::bad_alloc&) {
        content.clear();
        return false;
    }
}

bool BundleUnpacker::writeEntry(const QString& targetPath, const QByteArray& content) const
{
    const QString folder = QFileInfo(targetPath).absolutePath();
    if (!QDir().mkpath(folder) || !resolvesInside(m_canonicalResFilesFolder, folder)) {
        qWarning() << "Couldn't create folder for" << targetPath;
        return false;
    }
    // Written aside and renamed, so the name only ever holds a whole, checked
    // file: the missing-file scan takes a file as present by its name.
    const QString tempPath = targetPath + QStringLiteral(".tmp");
    QFile temp(tempPath);
    bool ok = temp.open(QIODevice::WriteOnly | QIODevice::Truncate) && temp.write(content) == content.size()
              && temp.flush();
    temp.close();
    ok = ok && temp.error() == QFileDevice::NoError
         && std::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(targetPath).constData()) == 0;
    if (!ok) {
        qWarning() << "Couldn't write" << targetPath << ":" << temp.errorString();
        QFile::remove(tempPath);
    }
    return ok;
}

BundleUnpacker::EntryResult BundleUnpacker::unpackEntry(const IndexEntry& entry, const QByteArray& content,
                                                        bool& cancelled)
{
    bool bad = false;
    if (content.size() != entry.size) {
        failStage(entry.cachedName, UnpackingTelemetry::Stage::SizeValidation);
        ExceptionLogger::instance()->logException(QStringLiteral("IncorrectSize"),
                                                  QStringLiteral("Uncompressed buffer is not of the right size"),
                                                  QStringLiteral("start"), source, 184);
        bad = true;
    }
    const QString md5 = md5Hex(content);
    if (isCancelled()) {
        cancelled = true;
        return EntryResult::Bad;
    }
    if (md5 != entry.md5) {
        failStage(entry.cachedName, UnpackingTelemetry::Stage::Checksum);
        ExceptionLogger::instance()->logException(
            QStringLiteral("IncorrectChecksum"),
            QStringLiteral("Uncompressed buffer does not have the correct MD5 checksum"), QStringLiteral("start"),
            source, 201);
        bad = true;
    }
    if (bad)
        return EntryResult::Bad;
    return writeEntry(m_resFilesFolder + QLatin1Char('/') + entry.cachedName, content) ? EntryResult::Written
                                                                                       : EntryResult::WriteFailed;
}

void BundleUnpacker::deleteChunks(int count) const
{
    for (int number = 1; number <= count; ++number)
        QFile::remove(chunkPath(number));
}

void BundleUnpacker::start(IndexPtr index, QString bundlePath, QJsonArray chunks)
{
    m_index = std::move(index);
    m_bundlePath = std::move(bundlePath);
    m_resFilesFolder = Paths::getResFilesFolder();
    const int entryCount = m_index ? m_index->entries.size() : 0;
    UnpackingTelemetry::unpackingBundlesStarted(unsigned(chunks.size()), unsigned(entryCount), m_updateId);

    if (!m_index || !verifyChunks(chunks)) {
        emit error();
        return;
    }

    qint64 streamSize = 0;
    for (const QJsonValue& chunk : chunks)
        streamSize += chunk.toObject().value(QLatin1String("size")).toInt();
    ChunkStream stream(m_resFilesFolder + QLatin1Char('/') + m_bundlePath);
    stream.advanceChunk();
    QDir().mkpath(m_resFilesFolder);
    m_canonicalResFilesFolder = QFileInfo(m_resFilesFolder).canonicalFilePath();

    qint64 total = 0;
    for (const auto& entry : qAsConst(m_index->entries))
        total += entry->size;
    QElapsedTimer progressClock;
    progressClock.start();
    QElapsedTimer timer;
    timer.start();
    qint64 done = 0;
    int failed = 0;
    qint64 failedBytes = 0;
    const QString progressText = tr("Unpacking bundle");

    for (const auto& entry : qAsConst(m_index->entries)) {
        if (isCancelled()) {
            emit error();
            return;
        }
        QByteArray content;
        if (!readRecord(stream, streamSize, *entry, content)) {
            failStage(entry->cachedName, UnpackingTelemetry::Stage::FileRead);
            ExceptionLogger::instance()->logException(
                QStringLiteral("BundleUnpackingBadAllocation"),
                QStringLiteral("Bad allocation occurred while unpacking bundle"), QStringLiteral("start"), source, 165);
            emit error();
            return;
        }
        if (isCancelled()) {
            emit error();
            return;
        }
        bool cancelled = false;
        const EntryResult result = unpackEntry(*entry, content, cancelled);
        if (cancelled) {
            emit error();
            return;
        }
        if (result != EntryResult::Written) {
            ++failed;
            failedBytes += entry->size;
        }
        done += entry->size;
        if (progressClock.elapsed() >= progressIntervalMs) {
            emit progressUpdate(total > 0 ? float(double(done) / double(total)) : 1.0f,
                                QStringLiteral("%1 %2").arg(progressText, formatToTimeRemaining(timer, done, total)));
            progressClock.restart();
        }
    }
    emit progressUpdate(1.0f, progressText);
    stream.close();

    qDebug() << "Unpacked" << entryCount - failed << "/" << entryCount << "files - "
             << formatMemory(static_cast<long long>(total - failedBytes));
    UnpackingTelemetry::unpackingBundlesCompleted(unsigned(chunks.size()), unsigned(entryCount - failed),
                                                  static_cast<unsigned long long>(total - failedBytes), m_updateId);
    deleteChunks(chunks.size());
    if (failed > 0)
        emit error();
    emit finished();
}
