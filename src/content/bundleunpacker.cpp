#include "bundleunpacker.h"

#include "boundedinflater.h"
#include "chunkstream.h"
#include "exceptionlogger.h"
#include "hashedcopy.h"
#include "helpers.h"
#include "paths.h"
#include "safepath.h"
#include "temporaryfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QtConcurrent>
#include <QtDebug>
#include <QtEndian>

#include <cstdio>
#include <functional>
#include <new>
#include <numeric>
#include <optional>
#include <thread>

namespace {

const QString source = QStringLiteral("bundleunpacker");

// A record's zlib block is read whole into memory; no QByteArray can hold
// more than this.
constexpr qint64 maxBlockSize = BoundedInflater::maxContentSize;

const QLatin1String linkPrefix("sym:");

// A chunk's size from the chunk list: a whole number of bytes a file can
// have, else -1. A JSON number is a double; one beyond 2^53 is no exact size.
qint64 chunkSize(const QJsonObject& chunk)
{
    const QJsonValue value = chunk.value(QLatin1String("size"));
    if (!value.isDouble())
        return -1;
    const double size = value.toDouble();
    constexpr double largest = double(qint64(1) << 53);
    if (!(size >= 0 && size <= largest) || size != double(qint64(size)))
        return -1;
    return qint64(size);
}

// The sum of the entries' sizes; nothing when one is negative or the sum
// does not fit.
std::optional<qint64> totalSize(const Index& index)
{
    qint64 total = 0;
    for (const auto& entry : index.entries)
        if (entry->size < 0 || __builtin_add_overflow(total, entry->size, &total))
            return std::nullopt;
    return total;
}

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

BundleUnpacker::ChunkVerdict BundleUnpacker::verifyChunk(int number, const QJsonObject& chunk) const
{
    if (!chunk.contains(QLatin1String("checksum")))
        return ChunkVerdict::MissingChecksum;
    if (!chunk.contains(QLatin1String("size")))
        return ChunkVerdict::MissingSize;
    QFile file(chunkPath(number));
    if (file.size() != chunkSize(chunk))
        return ChunkVerdict::WrongSize;
    if (!file.open(QIODevice::ReadOnly))
        return ChunkVerdict::Unreadable;
    if (!HashedCopy::sameMd5(md5OfFile(file), chunk.value(QLatin1String("checksum")).toString()))
        return ChunkVerdict::WrongChecksum;
    return ChunkVerdict::Good;
}

bool BundleUnpacker::verifyChunks(const QJsonArray& chunks)
{
    // The chunks are independent: they are checked side by side, and the
    // first failure in chunk order is the one reported, as if they had been
    // checked one after another.
    QVector<int> numbers(chunks.size());
    std::iota(numbers.begin(), numbers.end(), 1);
    QVector<QJsonObject> infos;
    for (const QJsonValue& chunk : chunks)
        infos.append(chunk.toObject());
    const std::function<ChunkVerdict(int)> check = [this, &infos](int number) {
        return verifyChunk(number, infos.at(number - 1));
    };
    const QVector<ChunkVerdict> verdicts = QtConcurrent::blockingMapped<QVector<ChunkVerdict>>(numbers, check);

    for (int number = 1; number <= verdicts.size(); ++number) {
        switch (verdicts.at(number - 1)) {
        case ChunkVerdict::Good:
            continue;
        case ChunkVerdict::MissingChecksum:
            chunkFailed(number, QStringLiteral("ChunkMissingChecksum"),
                        QStringLiteral("Chunk info is missing checksum"), 34);
            return false;
        case ChunkVerdict::MissingSize:
            chunkFailed(number, QStringLiteral("ChunkMissingSize"), QStringLiteral("Chunk info is missing size"), 43);
            return false;
        case ChunkVerdict::WrongSize:
            chunkFailed(number, QStringLiteral("ChunkIncorrectSize"), QStringLiteral("Chunk size is incorrect"), 54);
            return false;
        case ChunkVerdict::Unreadable:
            qWarning() << "Couldn't open" << chunkPath(number);
            break;
        case ChunkVerdict::WrongChecksum:
            // A chunk with the wrong bytes under its own name would be taken
            // as present by every later attempt; it goes, the others stay.
            QFile::remove(chunkPath(number));
            break;
        }
        chunkFailed(number, QStringLiteral("ChunkFailedVerification"), QStringLiteral("Chunk failed verification"), 77);
        return false;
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
        // A link entry names no cached file: its record is only passed over.
        if (entry.cachedName.startsWith(linkPrefix))
            return true;
        inflateRecord(block, entry, content);
        return true;
    } catch (const std::bad_alloc&) {
        content.clear();
        return false;
    }
}

void BundleUnpacker::inflateRecord(const QByteArray& block, const IndexEntry& entry, QByteArray& content) const
{
    // The block's size field is downloaded data: a record that claims other
    // than its entry's size is bad before anything is inflated, and none is
    // inflated past that size.
    const BoundedInflater::Verdict verdict = BoundedInflater::inflateExactly(block, entry.size, content);
    const quint32 claim = qFromBigEndian<quint32>(block.constData());
    switch (verdict) {
    case BoundedInflater::Verdict::Ok:
        break;
    case BoundedInflater::Verdict::ClaimBeyondData:
        qWarning().noquote() << QStringLiteral("Bundle record of %1 claims %2 bytes from %3 compressed; not inflated")
                                    .arg(entry.cachedName)
                                    .arg(claim)
                                    .arg(block.size() - 4);
        break;
    case BoundedInflater::Verdict::ClaimBeyondLimit:
    case BoundedInflater::Verdict::WrongClaim:
        qWarning().noquote() << QStringLiteral("Bundle record of %1 claims %2 bytes, its entry %3; not inflated")
                                    .arg(entry.cachedName)
                                    .arg(claim)
                                    .arg(entry.size);
        break;
    case BoundedInflater::Verdict::Truncated:
    case BoundedInflater::Verdict::Corrupt:
        qWarning().noquote()
            << QStringLiteral("Bundle record of %1 does not inflate to its %2 bytes").arg(entry.cachedName).arg(entry.size);
        break;
    }
}

bool BundleUnpacker::writeEntry(const QString& targetPath, const QByteArray& content) const
{
    // Checked before the folders are made, so none is made through a link
    // that leads elsewhere, and after, in case one appeared meanwhile.
    const QString folder = QFileInfo(targetPath).absolutePath();
    if (!SafePath::resolvesInside(m_canonicalResFilesFolder, folder) || !QDir().mkpath(folder)
        || !SafePath::resolvesInside(m_canonicalResFilesFolder, folder)) {
        qWarning() << "Couldn't create folder for" << targetPath;
        return false;
    }
    // Written aside and renamed, so the name only ever holds a whole, checked
    // file: the missing-file scan takes a file as present by its name. The
    // temporary file is this writer's own; a download of the same file
    // writes its own.
    QFile temp;
    const bool opened = TemporaryFile::openBeside(temp, targetPath, QIODevice::WriteOnly);
    bool ok = opened && temp.write(content) == content.size() && temp.flush();
    const QString tempPath = temp.fileName();
    temp.close();
    ok = ok && temp.error() == QFileDevice::NoError
         && std::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(targetPath).constData()) == 0;
    if (!ok) {
        qWarning() << "Couldn't write" << targetPath << ":" << temp.errorString();
        if (opened)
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
    if (!HashedCopy::sameMd5(md5, entry.md5)) {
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

void BundleUnpacker::failedForMemory(const IndexEntry& entry) const
{
    failStage(entry.cachedName, UnpackingTelemetry::Stage::FileRead);
    ExceptionLogger::instance()->logException(QStringLiteral("BundleUnpackingBadAllocation"),
                                              QStringLiteral("Bad allocation occurred while unpacking bundle"),
                                              QStringLiteral("start"), source, 165);
}

bool BundleUnpacker::handOver(const IndexEntry& entry, QByteArray content)
{
    QMutexLocker lock(&m_handOverMutex);
    while (!m_waiting.isEmpty() && !m_writerStopped)
        m_handOverChanged.wait(&m_handOverMutex);
    if (m_writerStopped)
        return false;
    m_waiting.enqueue({&entry, std::move(content)});
    m_handOverChanged.wakeAll();
    return true;
}

void BundleUnpacker::finishWriting()
{
    QMutexLocker lock(&m_handOverMutex);
    m_noMoreEntries = true;
    m_handOverChanged.wakeAll();
}

bool BundleUnpacker::writeHandedOver(const InflatedEntry& inflated)
{
    if (isCancelled()) {
        m_writerCancelled = true;
        return false;
    }
    const IndexEntry& entry = *inflated.entry;
    if (entry.cachedName.startsWith(linkPrefix)) {
        m_doneBytes += entry.size;
        return true;
    }
    try {
        bool cancelled = false;
        const EntryResult result = unpackEntry(entry, inflated.content, cancelled);
        if (cancelled) {
            m_writerCancelled = true;
            return false;
        }
        if (result != EntryResult::Written) {
            ++m_failed;
            m_failedBytes += entry.size;
        }
    } catch (const std::bad_alloc&) {
        m_writerOutOfMemoryAt = &entry;
        return false;
    }
    m_doneBytes += entry.size;
    return true;
}

void BundleUnpacker::writeEntries()
{
    QMutexLocker lock(&m_handOverMutex);
    for (;;) {
        while (m_waiting.isEmpty() && !m_noMoreEntries)
            m_handOverChanged.wait(&m_handOverMutex);
        if (m_waiting.isEmpty())
            break;
        const InflatedEntry next = m_waiting.dequeue();
        m_handOverChanged.wakeAll();
        lock.unlock();
        const bool goOn = writeHandedOver(next);
        lock.relock();
        if (!goOn)
            break;
    }
    m_writerStopped = true;
    m_handOverChanged.wakeAll();
}

void BundleUnpacker::start(IndexPtr index, QString bundlePath, QJsonArray chunks)
{
    m_index = std::move(index);
    m_bundlePath = std::move(bundlePath);
    m_resFilesFolder = Paths::getResFilesFolder();
    const int entryCount = m_index ? m_index->entries.size() : 0;
    UnpackingTelemetry::unpackingBundlesStarted(unsigned(chunks.size()), unsigned(entryCount), m_updateId);

    const std::optional<qint64> sizes = m_index ? totalSize(*m_index) : std::nullopt;
    if (m_index && !sizes)
        qWarning() << "The sizes of the index cannot be summed; not unpacking" << m_bundlePath;
    if (!sizes || !verifyChunks(chunks)) {
        emit error();
        return;
    }
    const qint64 total = *sizes;

    // Each chunk's size was just found equal to its file's.
    qint64 streamSize = 0;
    for (const QJsonValue& chunk : chunks)
        streamSize += chunkSize(chunk.toObject());
    ChunkStream stream(m_resFilesFolder + QLatin1Char('/') + m_bundlePath);
    stream.advanceChunk();
    QDir().mkpath(m_resFilesFolder);
    m_canonicalResFilesFolder = QFileInfo(m_resFilesFolder).canonicalFilePath();

    QElapsedTimer progressClock;
    progressClock.start();
    QElapsedTimer timer;
    timer.start();
    const QString progressText = tr("Unpacking bundle");

    // Reading and inflating here, checking and writing on the writer thread;
    // every early end of this loop still lets the writer finish what it was
    // handed, so entries are done in index order up to the point of failure.
    std::thread writer([this] { writeEntries(); });
    bool cancelled = false;
    const IndexEntry* outOfMemoryAt = nullptr;
    for (const auto& entry : qAsConst(m_index->entries)) {
        if (isCancelled()) {
            cancelled = true;
            break;
        }
        QByteArray content;
        if (!readRecord(stream, streamSize, *entry, content)) {
            outOfMemoryAt = &*entry;
            break;
        }
        if (isCancelled()) {
            cancelled = true;
            break;
        }
        if (!handOver(*entry, std::move(content)))
            break;
        if (progressClock.elapsed() >= progressIntervalMs) {
            const qint64 done = m_doneBytes.load();
            emit progressUpdate(total > 0 ? float(double(done) / double(total)) : 1.0f,
                                QStringLiteral("%1 %2").arg(progressText, formatToTimeRemaining(timer, done, total)));
            progressClock.restart();
        }
    }
    finishWriting();
    writer.join();

    if (cancelled || m_writerCancelled) {
        emit error();
        return;
    }
    if (m_writerOutOfMemoryAt)
        outOfMemoryAt = m_writerOutOfMemoryAt;
    if (outOfMemoryAt) {
        failedForMemory(*outOfMemoryAt);
        emit error();
        return;
    }
    emit progressUpdate(1.0f, progressText);
    stream.close();

    qDebug() << "Unpacked" << entryCount - m_failed << "/" << entryCount << "files - "
             << formatMemory(static_cast<long long>(total - m_failedBytes));
    UnpackingTelemetry::unpackingBundlesCompleted(unsigned(chunks.size()), unsigned(entryCount - m_failed),
                                                  static_cast<unsigned long long>(total - m_failedBytes),
                                                  m_updateId);
    deleteChunks(chunks.size());
    if (m_failed > 0)
        emit error();
    emit finished();
}
