#include "bundleunpacker.h"

#include "boundedinflater.h"
#include "chunkstream.h"
#include "exceptionlogger.h"
#include "hashedcopy.h"
#include "helpers.h"
#include "jsonnumber.h"
#include "md5digest.h"
#include "paths.h"
#include "pendingfile.h"
#include "safepath.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QWaitCondition>
#include <QtConcurrent>
#include <QtDebug>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <optional>
#include <thread>

#include <unistd.h>

namespace {

const QString source = QStringLiteral("bundleunpacker");

// No record's block is larger than the largest content it may inflate to.
constexpr qint64 maxBlockSize = BoundedInflater::maxContentSize;

const QLatin1String linkPrefix("sym:");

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

// What a thread of the unpacking inflates, hashes and writes at a time.
constexpr qint64 inflateStep = qint64(1) << 20;

// Records a thread of the unpacking may be ahead of the one the calling
// thread is at, per thread. Enough to carry the threads over the moments the
// calling thread, which puts every file into place, is not running; each one
// ahead holds an open file, which bounds it.
constexpr int recordsAheadPerThread = 16;

// One core stays with the calling thread, which puts every file into place in
// index order: with a thread of the unpacking on every core as well, it waited
// for a core while the others waited for it (bench/README.md).
int unpackingThreads()
{
    return qBound(1, QThread::idealThreadCount() - 1, 8);
}

// The MD5 of no bytes at all: what a record that cannot be read or inflated
// is checked with.
const QString emptyMd5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");

} // namespace

// A JSON number is a double; one beyond 2^53 is no exact size.
qint64 BundleUnpacker::chunkSize(const QJsonObject& chunk)
{
    return JsonNumber::whole(chunk.value(QLatin1String("size")), 0, qint64(1) << 53).value_or(-1);
}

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
    const QString path = chunkPath(number);
    if (QFileInfo(path).size() != chunkSize(chunk))
        return ChunkVerdict::WrongSize;
    if (m_checkedChunks.contains(number))
        return ChunkVerdict::Good;
    const QString md5 = HashedCopy::md5OfFile(path);
    if (md5.isEmpty())
        return ChunkVerdict::Unreadable;
    if (!HashedCopy::sameMd5(md5, chunk.value(QLatin1String("checksum")).toString()))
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


// One start(): the stream, where the next record begins, and what the
// threads of the unpacking have made of each entry so far.
struct BundleUnpacker::Run {
    // What became of one entry's record; read by the calling thread once
    // ready is set.
    struct Prepared {
        bool ready = false;
        bool link = false;
        bool cancelled = false;
        bool outOfMemory = false;
        // The checks as the entry's content meets them: the inflated bytes,
        // or nothing when the record could not be read or inflated.
        bool sizeOk = false;
        bool md5Ok = false;
        bool writeFailed = false;
        // A good file, written in full, waiting to be put into place.
        std::shared_ptr<PendingFile> file;
    };
    // Where one record's block lies in the stream; size < 0 for none.
    struct Place {
        qint64 at = 0;
        qint64 size = -1;
    };

    Run(BundleUnpacker& unpacker, const Index& index, const QString& chunkBase)
        : unpacker(unpacker), entries(index.entries), stream(chunkBase), prepared(size_t(index.entries.size()))
    {
    }

    void work();
    Place findRecord(const IndexEntry& entry);
    // knownFolders: the folders this thread has already found or made.
    Prepared prepare(const IndexEntry& entry, const Place& place, QSet<QString>& knownFolders);
    // Inflates the record, hashing every byte and writing it to file (when
    // there is one and nothing failed to be written yet).
    bool inflateInto(const IndexEntry& entry, const Place& place, PendingFile* file, Md5Digest& hash,
                     bool* writeFailed, bool* cancelled);
    bool makeFolder(const QString& folder, QSet<QString>& knownFolders);
    // With the take lock held: waits while the threads are as far ahead of
    // the calling thread as they may be. False when there is nothing more
    // to take.
    bool waitForRoom();
    // The calling thread: done with entry k - 1 (put into place or passed
    // over), takes entry k once it is ready.
    Prepared takeNext(int k);
    void stopAndJoin();

    BundleUnpacker& unpacker;
    const QList<QSharedDataPointer<IndexEntry>>& entries;
    ChunkStream stream;
    QString resFilesFolder;
    // A folder link inside the cache must not carry a write outside it.
    QString canonicalResFilesFolder;
    std::vector<std::thread> threads;
    const int ahead = unpackingThreads() * recordsAheadPerThread;

    // Two locks, so that finding the next record, which reads the stream,
    // never holds up handing a result over: at a record of a few KiB every
    // thread meets both, and a wait on a lock costs a system call each side.
    // A wake-up, too, is sent only to a side that waits for what has come.

    // The taking side: the next record and where it starts. Guards what
    // follows, up to the figures shared without a lock.
    QMutex takeMutex;
    QWaitCondition roomFreed;
    int nextToTake = 0;
    qint64 nextRecordAt = 0;
    // Once a record's length field has proved wrong, nothing after it can be
    // found again: the later records are not read and fail their checks.
    bool streamBroken = false;
    bool stop = false;
    // Shared without a lock, so that a step of the calling thread takes the
    // take lock only when a thread waits for the room it frees: each side
    // writes its own figure before it reads the other's, so at least one of
    // the two sees the other's (a waiting thread the new room, or the
    // calling thread the waiting thread, which it then wakes under the lock).
    std::atomic<int> committedCount{0};
    std::atomic<int> threadsWaitingForRoom{0};

    // The results side: the lock guards what follows it.
    QMutex resultsMutex;
    QWaitCondition resultReady;
    // The entry the calling thread waits for, else -1.
    int takerWaitsFor = -1;
    std::vector<Prepared> prepared;

    // Folders made and found inside the cache during this run. A lock of
    // their own: each thread looks here only for a folder it meets first.
    QMutex foldersMutex;
    QSet<QString> checkedFolders;
};

void BundleUnpacker::Run::work()
{
    QSet<QString> knownFolders;
    for (;;) {
        QMutexLocker takeLock(&takeMutex);
        if (!waitForRoom())
            return;
        const int k = nextToTake++;
        const IndexEntry& entry = *entries.at(k);
        // Records follow one another: each one's place is known only once
        // the length of the one before it has been read.
        const Place place = findRecord(entry);
        takeLock.unlock();
        Prepared result;
        try {
            result = prepare(entry, place, knownFolders);
        } catch (const std::bad_alloc&) {
            result = Prepared();
            result.outOfMemory = true;
        }
        QMutexLocker resultsLock(&resultsMutex);
        result.ready = true;
        prepared[size_t(k)] = std::move(result);
        if (takerWaitsFor == k)
            resultReady.wakeOne();
    }
}

bool BundleUnpacker::Run::waitForRoom()
{
    const auto noRoom = [this] {
        return !stop && nextToTake < entries.size() && nextToTake >= committedCount + ahead;
    };
    while (noRoom()) {
        ++threadsWaitingForRoom;
        if (noRoom())
            roomFreed.wait(&takeMutex);
        --threadsWaitingForRoom;
    }
    return !stop && nextToTake < entries.size();
}

BundleUnpacker::Run::Place BundleUnpacker::Run::findRecord(const IndexEntry& entry)
{
    const qint64 streamSize = stream.size();
    if (streamBroken || streamSize - nextRecordAt < 4) {
        nextRecordAt = streamSize;
        return {};
    }
    char lengthField[4];
    if (stream.read(nextRecordAt, lengthField, 4) < 4) {
        streamBroken = true;
        return {};
    }
    nextRecordAt += 4;
    const qint64 length = qFromLittleEndian<qint32>(lengthField);
    const qint64 blockSize = length + 4;
    if (length < 0 || blockSize > streamSize - nextRecordAt || blockSize > maxBlockSize) {
        qWarning() << "Bundle record of" << entry.cachedName << "claims" << length << "bytes; the bundle is corrupt";
        streamBroken = true;
        return {};
    }
    const Place place{nextRecordAt, blockSize};
    nextRecordAt += blockSize;
    return place;
}

bool BundleUnpacker::Run::makeFolder(const QString& folder, QSet<QString>& knownFolders)
{
    if (knownFolders.contains(folder))
        return true;
    {
        QMutexLocker lock(&foldersMutex);
        if (checkedFolders.contains(folder)) {
            knownFolders.insert(folder);
            return true;
        }
    }
    // Checked before the folders are made, so none is made through a link
    // that leads elsewhere, and after, in case one appeared meanwhile.
    if (!SafePath::resolvesInside(canonicalResFilesFolder, folder) || !QDir().mkpath(folder)
        || !SafePath::resolvesInside(canonicalResFilesFolder, folder)) {
        qWarning() << "Couldn't create folder" << folder;
        return false;
    }
    knownFolders.insert(folder);
    QMutexLocker lock(&foldersMutex);
    checkedFolders.insert(folder);
    return true;
}

BundleUnpacker::Run::Prepared BundleUnpacker::Run::prepare(const IndexEntry& entry, const Place& place,
                                                           QSet<QString>& knownFolders)
{
    Prepared result;
    // A link entry names no cached file: its record is only passed over.
    if (entry.cachedName.startsWith(linkPrefix)) {
        result.link = true;
        return result;
    }
    // Written aside and put into place later, so the name only ever holds a
    // whole, checked file: the missing-file scan takes a file as present by
    // its name. The file is this writer's own; a download of the same file
    // writes its own.
    const QString target = resFilesFolder + QLatin1Char('/') + entry.cachedName;
    std::shared_ptr<PendingFile> file;
    if (makeFolder(QFileInfo(target).absolutePath(), knownFolders))
        file = std::make_shared<PendingFile>(target, 0666);
    const bool opened = file && file->isOpen();
    if (!opened)
        qWarning() << "Couldn't write" << target << ":" << std::strerror(errno);
    result.writeFailed = !opened;
    Md5Digest hash;
    const bool inflated = inflateInto(entry, place, opened ? file.get() : nullptr, hash, &result.writeFailed,
                                      &result.cancelled);
    if (inflated) {
        result.sizeOk = true;
        result.md5Ok = HashedCopy::sameMd5(hash.hexResult(), entry.md5);
    } else {
        // Nothing of the record counts: the entry is checked as empty.
        result.sizeOk = entry.size == 0;
        result.md5Ok = HashedCopy::sameMd5(emptyMd5, entry.md5);
        if (opened && ::ftruncate(file->fd(), 0) != 0)
            result.writeFailed = true;
    }
    if (result.sizeOk && result.md5Ok && !result.writeFailed && !result.cancelled) {
        // Started here, on one of many threads, rather than by the one
        // thread that puts every file into place.
        file->startWriteBack();
        result.file = std::move(file);
    }
    return result;
}

bool BundleUnpacker::Run::inflateInto(const IndexEntry& entry, const Place& place, PendingFile* file,
                                      Md5Digest& hash, bool* writeFailed, bool* cancelled)
{
    if (place.size < 0)
        return false;
    char claimField[4];
    if (stream.read(place.at, claimField, 4) < 4)
        return false;
    const quint32 claim = qFromBigEndian<quint32>(claimField);
    qint64 consumed = 0;
    const qint64 limit = qMin(entry.size, BoundedInflater::maxContentSize);
    BoundedInflater inflater(claim, place.size - 4, limit, [this, &place, &consumed](char* buffer, qint64 size) {
        const qint64 got = stream.read(place.at + 4 + consumed, buffer, size);
        consumed += qMax<qint64>(0, got);
        return got;
    });
    // The block's size field is downloaded data: a record that claims other
    // than its entry's size is bad before anything is inflated, and none is
    // inflated past that size.
    switch (inflater.verdict()) {
    case BoundedInflater::Verdict::Ok:
        break;
    case BoundedInflater::Verdict::ClaimBeyondData:
        qWarning().noquote() << QStringLiteral("Bundle record of %1 claims %2 bytes from %3 compressed; not inflated")
                                    .arg(entry.cachedName)
                                    .arg(claim)
                                    .arg(place.size - 4);
        return false;
    default:
        qWarning().noquote() << QStringLiteral("Bundle record of %1 claims %2 bytes, its entry %3; not inflated")
                                    .arg(entry.cachedName)
                                    .arg(claim)
                                    .arg(entry.size);
        return false;
    }
    if (qint64(claim) != entry.size) {
        qWarning().noquote() << QStringLiteral("Bundle record of %1 claims %2 bytes, its entry %3; not inflated")
                                    .arg(entry.cachedName)
                                    .arg(claim)
                                    .arg(entry.size);
        return false;
    }
    QByteArray buffer(int(qBound<qint64>(1, entry.size, inflateStep)), Qt::Uninitialized);
    for (qint64 done = 0; done < entry.size;) {
        if (unpacker.isCancelled()) {
            *cancelled = true;
            return false;
        }
        const qint64 n = qMin<qint64>(buffer.size(), entry.size - done);
        if (!inflater.read(buffer.data(), n))
            break;
        hash.addData(buffer.constData(), n);
        if (file && !*writeFailed && !file->write(buffer.constData(), n)) {
            qWarning() << "Couldn't write" << entry.cachedName << ":" << std::strerror(errno);
            *writeFailed = true;
        }
        done += n;
    }
    if (inflater.verdict() == BoundedInflater::Verdict::Ok && inflater.endsAtClaim())
        return true;
    qWarning().noquote()
        << QStringLiteral("Bundle record of %1 does not inflate to its %2 bytes").arg(entry.cachedName).arg(entry.size);
    return false;
}

BundleUnpacker::Run::Prepared BundleUnpacker::Run::takeNext(int k)
{
    if (k > 0) {
        committedCount = k;
        // One record's room: one thread can use it.
        if (threadsWaitingForRoom > 0) {
            QMutexLocker takeLock(&takeMutex);
            roomFreed.wakeOne();
        }
    }
    QMutexLocker lock(&resultsMutex);
    while (!prepared[size_t(k)].ready) {
        takerWaitsFor = k;
        resultReady.wait(&resultsMutex);
    }
    takerWaitsFor = -1;
    return std::move(prepared[size_t(k)]);
}

void BundleUnpacker::Run::stopAndJoin()
{
    {
        QMutexLocker takeLock(&takeMutex);
        stop = true;
        roomFreed.wakeAll();
    }
    for (std::thread& thread : threads)
        thread.join();
    threads.clear();
    // Files made ahead of an early end are not put into place.
    for (Prepared& result : prepared)
        result.file.reset();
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

    Run run(*this, *m_index, m_resFilesFolder + QLatin1Char('/') + m_bundlePath);
    run.stream.open(chunks.size());
    QDir().mkpath(m_resFilesFolder);
    run.resFilesFolder = m_resFilesFolder;
    run.canonicalResFilesFolder = QFileInfo(m_resFilesFolder).canonicalFilePath();

    QElapsedTimer progressClock;
    progressClock.start();
    QElapsedTimer timer;
    timer.start();
    const QString progressText = tr("Unpacking bundle");

    const int threadCount = qMin(unpackingThreads(), qMax(1, entryCount));
    for (int i = 0; i < threadCount; ++i)
        run.threads.emplace_back([&run] { run.work(); });

    // The results in index order: every failure is sent, and every good file
    // moved into place, in the order one thread alone would have done it.
    bool cancelled = false;
    const IndexEntry* outOfMemoryAt = nullptr;
    int failed = 0;
    qint64 failedBytes = 0;
    qint64 done = 0;
    for (int k = 0; k < entryCount; ++k) {
        const IndexEntry& entry = *m_index->entries.at(k);
        if (isCancelled()) {
            cancelled = true;
            break;
        }
        const Run::Prepared result = run.takeNext(k);
        if (result.cancelled || isCancelled()) {
            cancelled = true;
            break;
        }
        if (result.outOfMemory) {
            outOfMemoryAt = &entry;
            break;
        }
        if (!result.link) {
            bool bad = false;
            if (!result.sizeOk) {
                failStage(entry.cachedName, UnpackingTelemetry::Stage::SizeValidation);
                ExceptionLogger::instance()->logException(QStringLiteral("IncorrectSize"),
                                                          QStringLiteral("Uncompressed buffer is not of the right size"),
                                                          QStringLiteral("start"), source, 184);
                bad = true;
            }
            if (isCancelled()) {
                cancelled = true;
                break;
            }
            if (!result.md5Ok) {
                failStage(entry.cachedName, UnpackingTelemetry::Stage::Checksum);
                ExceptionLogger::instance()->logException(
                    QStringLiteral("IncorrectChecksum"),
                    QStringLiteral("Uncompressed buffer does not have the correct MD5 checksum"),
                    QStringLiteral("start"), source, 201);
                bad = true;
            }
            const bool written = !bad && !result.writeFailed && result.file && result.file->publish();
            if (!written) {
                if (!bad && !result.writeFailed)
                    qWarning() << "Couldn't write" << m_resFilesFolder + QLatin1Char('/') + entry.cachedName << ":"
                               << std::strerror(errno);
                ++failed;
                failedBytes += entry.size;
            }
        }
        done += entry.size;
        if (progressClock.elapsed() >= progressIntervalMs) {
            emit progressUpdate(total > 0 ? float(double(done) / double(total)) : 1.0f,
                                QStringLiteral("%1 %2").arg(progressText, formatToTimeRemaining(timer, done, total)));
            progressClock.restart();
        }
    }
    run.stopAndJoin();

    if (cancelled) {
        emit error();
        return;
    }
    if (outOfMemoryAt) {
        failedForMemory(*outOfMemoryAt);
        emit error();
        return;
    }
    emit progressUpdate(1.0f, progressText);
    run.stream.close();

    qDebug() << "Unpacked" << entryCount - failed << "/" << entryCount << "files - "
             << formatMemory(static_cast<long long>(total - failedBytes));
    UnpackingTelemetry::unpackingBundlesCompleted(unsigned(chunks.size()), unsigned(entryCount - failed),
                                                  static_cast<unsigned long long>(total - failedBytes), m_updateId);
    deleteChunks(chunks.size());
    if (failed > 0)
        emit error();
    emit finished();
}
