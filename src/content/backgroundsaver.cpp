#include "backgroundsaver.h"

#include "exceptionlogger.h"
#include "hashedcopy.h"
#include "loggableurl.h"
#include "md5digest.h"
#include "paths.h"
#include "safepath.h"
#include "temporaryfile.h"
#include "writerthreads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTimer>
#include <QWaitCondition>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <deque>

#include <unistd.h>
#include <functional>

namespace {

const QString source = QStringLiteral("backgroundsaver");

// Bytes of one download that may wait for its writer; beyond this the caller
// waits, so a slow disk slows the transfer instead of filling memory.
constexpr qint64 maxBacklogBytes = qint64(4) << 20;

// What is read back from disk at a time.
constexpr qint64 readBackBlock = qint64(1) << 20;

// Bytes a sink gathers before it writes them: most cached files go to disk in
// one write, large ones in a few hundred.
constexpr int gatherSize = 256 * 1024;

// A running sum that tells whether two byte streams (what was received, what
// the disk gives back) are the same bytes; the MD5 of the received bytes says
// whether they are the right ones. Sums of 64-bit words and of their running
// sums in four lanes: position-dependent, and many times faster than a second
// MD5 over every file. Two streams of the same bytes end in the same state,
// however they were cut into pieces.
class StreamSum
{
public:
    void add(const char* data, qint64 size)
    {
        m_length += quint64(size);
        if (m_pendingSize > 0) {
            const qint64 take = qMin<qint64>(size, blockSize - m_pendingSize);
            std::memcpy(m_pending + m_pendingSize, data, size_t(take));
            m_pendingSize += int(take);
            data += take;
            size -= take;
            if (m_pendingSize < blockSize)
                return;
            addBlocks(m_pending, blockSize);
            m_pendingSize = 0;
        }
        const qint64 whole = size - size % blockSize;
        addBlocks(data, whole);
        std::memcpy(m_pending, data + whole, size_t(size - whole));
        m_pendingSize = int(size - whole);
    }

    bool operator==(const StreamSum& other) const
    {
        return m_length == other.m_length && m_pendingSize == other.m_pendingSize
               && std::memcmp(m_a, other.m_a, sizeof m_a) == 0 && std::memcmp(m_b, other.m_b, sizeof m_b) == 0
               && std::memcmp(m_pending, other.m_pending, size_t(m_pendingSize)) == 0;
    }
    bool operator!=(const StreamSum& other) const { return !(*this == other); }

private:
    static constexpr int lanes = 4;
    static constexpr int blockSize = lanes * 8;

    void addBlocks(const char* data, qint64 size)
    {
        quint64 a0 = m_a[0], a1 = m_a[1], a2 = m_a[2], a3 = m_a[3];
        quint64 b0 = m_b[0], b1 = m_b[1], b2 = m_b[2], b3 = m_b[3];
        for (qint64 i = 0; i < size; i += blockSize) {
            quint64 w[lanes];
            std::memcpy(w, data + i, blockSize);
            a0 += w[0];
            a1 += w[1];
            a2 += w[2];
            a3 += w[3];
            b0 += a0;
            b1 += a1;
            b2 += a2;
            b3 += a3;
        }
        m_a[0] = a0, m_a[1] = a1, m_a[2] = a2, m_a[3] = a3;
        m_b[0] = b0, m_b[1] = b1, m_b[2] = b2, m_b[3] = b3;
    }

    quint64 m_a[lanes] = {};
    quint64 m_b[lanes] = {};
    quint64 m_length = 0;
    char m_pending[blockSize] = {};
    int m_pendingSize = 0;
};

void logTempFileOpenFailed(const QString& shownUrl, const QString& fileName)
{
    ExceptionLogger::instance()->logException(
        QStringLiteral("TempFileOpenFailed"), QStringLiteral("Could not open temp file for %1, %2").arg(shownUrl, fileName),
        QStringLiteral("createTempFileHelper"), source, 33);
}

} // namespace

struct BackgroundSaver::DownloadData : public BackgroundSaver::Sink {
    quint64 id = 0;
    QString shownUrl; // without query, for every message
    QFile tempFile;
    Md5Digest hash;
    StreamSum receivedSum;
    QString finalPath;
    QString expectedMd5;
    // The saver's root with links resolved: the check before the first move
    // holds the file's folder against it.
    QString canonicalRoot;
    Verdict verdict = Verdict::WriteFailed;
    // The first attempt to move a good file into place, made right after
    // the check.
    MoveResult firstMove = MoveResult::Failed;
    QString firstMoveError;
    // Made without a name (by the sink), linked into place at the move.
    bool unnamed = false;
    // Renamed into place: the temporary name is gone.
    bool moved = false;
    int moveAttempts = 0;
    // The sink's bytes not handed over yet (sender's thread only).
    QByteArray gathered;

    // Writing, hashing, the check of what reached the disk and the first move
    // run on one thread at a time: a writer job, or the sender's thread for a
    // file that came whole in one piece. So downloads in flight are written
    // side by side and the threads that receive the bytes hardly wait.
    //
    // The mutex guards everything below; the file, the hashes, the verdict
    // and the move belong to whoever set writing until it is cleared again
    // (drain() waits for that). Bytes handed over are written even when the
    // record goes, as they were before it went.
    QMutex mutex;
    QWaitCondition progressed;
    std::deque<QByteArray> backlog;
    qint64 backlogBytes = 0;
    qint64 received = 0;
    bool writing = false;
    // The first write that did not take all its bytes; later bytes of the
    // download are dropped, since the file can no longer be whole.
    bool writeFailed = false;
    // No more bytes come: the sink completed, or finalize() was called.
    bool bytesEnded = false;
    // Cancelled or answered: bytes that still come are dropped.
    bool closed = false;
    // The check and the first move: asked for (by complete() or finalize()),
    // waiting for the next job, done.
    bool checkAsked = false;
    bool checkRequested = false;
    bool checked = false;
    // finalize() was called: the answer is owed once the check is done.
    bool finalizing = false;
    // Posts the verdict to the saver's thread; set by finalize().
    std::function<void()> answer;
    // Set at creation: keeps the record alive while a job of it runs.
    std::weak_ptr<DownloadData> self;

    // The sink's side.
    bool open() override;
    void addData(const char* data, qint64 size) override;
    void complete() override;
    void handOverGathered();

    // With the mutex held: counts bytes that come, unless they are to be
    // dropped.
    bool takeBytes(qint64 size);
    // The saver's side: bytes handed over to a writer job.
    void handOver(const char* data, qint64 size);
    // With the mutex held: asks for the check and the first move after the
    // bytes handed over.
    void askForCheck();
    // Starts a job unless one runs; with the mutex held.
    void startWriter();
    // The writer's job: the backlog, then the check when asked for.
    void work();
    void writeBacklog(QMutexLocker& lock);
    // After the check, with the mutex held: answers when finalize() waits.
    void markChecked(QMutexLocker& lock);
    // Writes and hashes; false (and the space given back) on a short write.
    bool writeChunk(const char* bytes, qint64 size);
    void checkAndMove();
    void verify();
    // What the disk gives back under the temporary file: its size and sum.
    bool readBack(qint64* size, StreamSum* sum);
    MoveResult moveIntoPlace(QString* error);
    // Waits until every byte handed over has been written and hashed, and
    // a check under way has ended.
    void drain();
};

bool BackgroundSaver::DownloadData::open()
{
    {
        QMutexLocker lock(&mutex);
        if (closed)
            return false;
        writing = true;
    }
    const QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
    const QString folder = QFileInfo(finalPath).absolutePath();
    const auto openFile = [this, &folder, mode] {
        // Unnamed, where the file system allows: nothing to clean up after a
        // crash, and one change of the folder (the link) instead of two.
        const int fd = TemporaryFile::openUnnamed(folder, 0666, true);
        if (fd >= 0) {
            unnamed = tempFile.open(fd, mode, QFileDevice::AutoCloseHandle);
            if (unnamed)
                return true;
            ::close(fd);
        }
        return TemporaryFile::openBeside(tempFile, finalPath, mode);
    };
    bool opened = openFile();
    if (!opened && !QFileInfo::exists(folder)) {
        // The folder went away since it was made; made again once, with the
        // same checks before and after.
        opened = SafePath::resolvesInside(canonicalRoot, folder) && QDir().mkpath(folder)
                 && SafePath::resolvesInside(canonicalRoot, folder) && openFile();
    }
    if (!opened) {
        logTempFileOpenFailed(shownUrl, tempFile.fileName());
        tempFile.setFileName(QString());
    }
    QMutexLocker lock(&mutex);
    writing = false;
    progressed.wakeAll();
    return opened;
}

bool BackgroundSaver::DownloadData::takeBytes(qint64 size)
{
    if (size <= 0 || closed || bytesEnded || writeFailed)
        return false;
    received += size;
    return true;
}

void BackgroundSaver::DownloadData::addData(const char* bytes, qint64 size)
{
    {
        QMutexLocker lock(&mutex);
        if (!takeBytes(size))
            return;
    }
    if (gathered.capacity() < gatherSize)
        gathered.reserve(gatherSize);
    gathered.append(bytes, int(size));
    if (gathered.size() >= gatherSize)
        handOverGathered();
}

void BackgroundSaver::DownloadData::handOverGathered()
{
    QMutexLocker lock(&mutex);
    while (backlogBytes >= maxBacklogBytes && !closed)
        progressed.wait(&mutex);
    if (closed) {
        gathered.clear();
        return;
    }
    backlogBytes += gathered.size();
    backlog.push_back(std::move(gathered));
    gathered = QByteArray();
    startWriter();
}

void BackgroundSaver::DownloadData::complete()
{
    QMutexLocker lock(&mutex);
    if (closed || bytesEnded)
        return;
    bytesEnded = true;
    checkAsked = true;
    if (writing || !backlog.empty() || writeFailed || received > gathered.size()) {
        // Part of the file went to a writer job: the rest follows it there.
        if (!gathered.isEmpty()) {
            backlogBytes += gathered.size();
            backlog.push_back(std::move(gathered));
            gathered = QByteArray();
        }
        checkRequested = true;
        startWriter();
        return;
    }
    // The whole file is here: written and checked on this thread, which
    // saves a hand-over for each of the many small files of a build.
    writing = true;
    lock.unlock();
    if (!gathered.isEmpty() && !writeChunk(gathered.constData(), gathered.size()))
        writeFailed = true; // nobody else reads it while writing is set
    gathered = QByteArray();
    checkAndMove();
    lock.relock();
    markChecked(lock);
    writing = false;
    progressed.wakeAll();
}

void BackgroundSaver::DownloadData::handOver(const char* bytes, qint64 size)
{
    QMutexLocker lock(&mutex);
    if (!takeBytes(size))
        return;
    while (backlogBytes >= maxBacklogBytes && !closed)
        progressed.wait(&mutex);
    if (closed)
        return;
    backlog.emplace_back(bytes, int(size));
    backlogBytes += size;
    startWriter();
}

void BackgroundSaver::DownloadData::askForCheck()
{
    if (checkAsked)
        return;
    checkAsked = true;
    checkRequested = true;
    startWriter();
}

void BackgroundSaver::DownloadData::startWriter()
{
    if (writing)
        return;
    writing = true;
    WriterThreads::start([keep = self.lock()] { keep->work(); });
}

void BackgroundSaver::DownloadData::work()
{
    QMutexLocker lock(&mutex);
    writeBacklog(lock);
    if (checkRequested) {
        checkRequested = false;
        lock.unlock();
        checkAndMove();
        lock.relock();
        markChecked(lock);
    }
    writing = false;
    progressed.wakeAll();
}

void BackgroundSaver::DownloadData::markChecked(QMutexLocker& lock)
{
    checked = true;
    if (!finalizing)
        return; // finalize() answers when it comes
    lock.unlock();
    // Posted before the record is let go: the saver, which waits for every
    // job in its destructor, still exists.
    answer();
    lock.relock();
}

void BackgroundSaver::DownloadData::writeBacklog(QMutexLocker& lock)
{
    while (!backlog.empty()) {
        const QByteArray bytes = std::move(backlog.front());
        backlog.pop_front();
        const bool skip = writeFailed;
        lock.unlock();
        const bool failed = !skip && !writeChunk(bytes.constData(), bytes.size());
        lock.relock();
        writeFailed = writeFailed || failed;
        backlogBytes -= bytes.size();
        progressed.wakeAll();
    }
}

bool BackgroundSaver::DownloadData::writeChunk(const char* bytes, qint64 size)
{
    const qint64 written = tempFile.write(bytes, size);
    if (written != size) {
        qWarning() << "Couldn't write" << size << "bytes of" << shownUrl << "to" << tempFile.fileName() << ":"
                   << tempFile.errorString();
        // Give back the space of the part already written: the file will be
        // fetched again or given up, and a full disk needs every byte.
        tempFile.resize(0);
        return false;
    }
    hash.addData(bytes, size);
    receivedSum.add(bytes, size);
    return true;
}

void BackgroundSaver::DownloadData::checkAndMove()
{
    verify();
    if (verdict == Verdict::Good)
        firstMove = moveIntoPlace(&firstMoveError);
}

void BackgroundSaver::DownloadData::verify()
{
    if (writeFailed) {
        verdict = Verdict::WriteFailed;
        return;
    }
    qint64 onDiskSize = 0;
    StreamSum onDisk;
    const bool readable = readBack(&onDiskSize, &onDisk);
    if (readable && onDiskSize != received) {
        // The reading stopped past what was received; the whole size is
        // asked for the message.
        const qint64 size = onDiskSize > received ? tempFile.size() : onDiskSize;
        qWarning() << "Temp file of" << shownUrl << "holds" << size << "bytes of" << received << "received";
        verdict = Verdict::WriteFailed;
        return;
    }
    if (!HashedCopy::sameMd5(hash.hexResult(), expectedMd5)) {
        verdict = Verdict::Corrupt;
        return;
    }
    // The bytes received were right; what counts is what the disk holds
    // under the name that is about to become the cached file.
    if (!readable || onDisk != receivedSum) {
        qWarning() << "Temp file of" << shownUrl << "does not hold the bytes received:" << tempFile.fileName();
        verdict = Verdict::WriteFailed;
        return;
    }
    verdict = Verdict::Good;
}

bool BackgroundSaver::DownloadData::readBack(qint64* size, StreamSum* sum)
{
    // Read at given places, to the end: the size comes with the bytes, so a
    // small file takes two reads and no seek or status call. A file that
    // turns out longer than what was received is read no further.
    const int fd = tempFile.handle();
    QByteArray block(int(qBound<qint64>(1, received + 1, readBackBlock)), Qt::Uninitialized);
    while (*size <= received) {
        const ssize_t read = ::pread(fd, block.data(), size_t(block.size()), off_t(*size));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return false;
        if (read == 0)
            return true;
        sum->add(block.constData(), read);
        *size += read;
    }
    return true;
}

BackgroundSaver::MoveResult BackgroundSaver::DownloadData::moveIntoPlace(QString* error)
{
    ++moveAttempts;
    if (!SafePath::resolvesInside(canonicalRoot, QFileInfo(finalPath).absolutePath()))
        return MoveResult::OutsideRoot;
    if (unnamed) {
        // Linking never replaces: a file put there meanwhile by another
        // writer stays, as with the rename below.
        if (TemporaryFile::linkUnnamed(tempFile.handle(), finalPath)) {
            moved = true;
            tempFile.close();
            return MoveResult::Moved;
        }
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return MoveResult::Failed;
    }
    if (tempFile.rename(finalPath)) {
        moved = true;
        return MoveResult::Moved;
    }
    *error = tempFile.errorString();
    return MoveResult::Failed;
}

void BackgroundSaver::DownloadData::drain()
{
    QMutexLocker lock(&mutex);
    while (writing)
        progressed.wait(&mutex);
}

BackgroundSaver::BackgroundSaver(QObject* parent) : QObject(parent), m_rootFolder(Paths::getResFilesFolder()) {}

BackgroundSaver::~BackgroundSaver()
{
    const QStringList urls = m_downloads.keys();
    for (const QString& url : urls)
        removeUrl(url);
}

void BackgroundSaver::setRootFolder(const QString& folder)
{
    m_rootFolder = folder;
    m_canonicalRoot.clear();
    m_knownFolders.clear();
}

bool BackgroundSaver::createTempFile(const QString& url, const QString& finalPath, const QString& md5)
{
    std::shared_ptr<DownloadData> data = newRecord(url, finalPath, md5);
    if (!data)
        return false;
    // Unbuffered: every write reaches the system at once, so a short write
    // (a full disk) shows in its result instead of in a later flush.
    const QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
    const QString folder = QFileInfo(finalPath).absolutePath();
    bool opened = TemporaryFile::openBeside(data->tempFile, finalPath, mode);
    if (!opened && m_knownFolders.remove(folder)) {
        // The folder went away since it was seen; make it again once.
        opened = createFolders(data->shownUrl, folder) && TemporaryFile::openBeside(data->tempFile, finalPath, mode);
    }
    if (!opened) {
        logTempFileOpenFailed(data->shownUrl, data->tempFile.fileName());
        return false;
    }
    addRecord(url, std::move(data));
    return true;
}

bool BackgroundSaver::createRecord(const QString& url, const QString& finalPath, const QString& md5)
{
    std::shared_ptr<DownloadData> data = newRecord(url, finalPath, md5);
    if (!data)
        return false;
    addRecord(url, std::move(data));
    return true;
}

std::shared_ptr<BackgroundSaver::DownloadData> BackgroundSaver::newRecord(const QString& url,
                                                                          const QString& finalPath,
                                                                          const QString& md5)
{
    const QString shown = loggableUrl(url);
    if (!createFolders(shown, QFileInfo(finalPath).absolutePath())) {
        ExceptionLogger::instance()->logException(QStringLiteral("CreateDirectoriesFailed"),
                              QStringLiteral("Could not create directories for %1, %2").arg(shown, finalPath),
                              QStringLiteral("createTempFileHelper"), source, 24);
        return nullptr;
    }
    auto data = std::make_shared<DownloadData>();
    data->self = data;
    data->id = ++m_nextId;
    data->shownUrl = shown;
    data->expectedMd5 = md5;
    data->finalPath = finalPath;
    data->canonicalRoot = m_canonicalRoot;
    return data;
}

void BackgroundSaver::addRecord(const QString& url, std::shared_ptr<DownloadData> data)
{
    // A second record for one key would leave the first one's answer owed;
    // the queue never asks for one, so this is a bug.
    if (m_downloads.contains(url)) {
        qWarning() << "Background saver replacing the record of" << data->shownUrl;
        removeUrl(url);
    }
    m_downloads.insert(url, std::move(data));
}

bool BackgroundSaver::insideRoot(const QString& folder)
{
    if (m_canonicalRoot.isEmpty()) {
        QDir().mkpath(m_rootFolder);
        m_canonicalRoot = QFileInfo(m_rootFolder).canonicalFilePath();
    }
    return SafePath::resolvesInside(m_canonicalRoot, folder);
}

bool BackgroundSaver::createFolders(const QString& shownUrl, const QString& folder)
{
    if (m_knownFolders.contains(folder))
        return true;
    // Checked before the folders are made, so none is made through a link
    // that leads elsewhere, and after, in case one appeared meanwhile.
    if (!insideRoot(folder)) {
        qWarning() << "Not writing" << shownUrl << "to" << folder << ": the folder leads out of" << m_rootFolder;
        return false;
    }
    QDir dir(folder);
    if (!dir.exists()) {
        qDebug() << "Folder does not exist - creating" << folder;
        if (!dir.mkpath(QStringLiteral("."))) {
            ExceptionLogger::instance()->logException(QStringLiteral("CreateDirectoryFailed"),
                                  QStringLiteral("Couldn't create folder %1, file URL: %2").arg(folder, shownUrl),
                                  QStringLiteral("createFolders"), source, 137);
            return false;
        }
    }
    if (!insideRoot(folder)) {
        qWarning() << "Not writing" << shownUrl << "to" << folder << ": the folder leads out of" << m_rootFolder;
        return false;
    }
    m_knownFolders.insert(folder);
    return true;
}

void BackgroundSaver::addData(const QString& url, const char* bytes, qint64 size)
{
    if (DownloadData* data = m_downloads.value(url).get())
        data->handOver(bytes, size);
}

std::shared_ptr<BackgroundSaver::Sink> BackgroundSaver::sink(const QString& url) const
{
    return m_downloads.value(url);
}

void BackgroundSaver::finalize(const QString& url)
{
    DownloadData* data = m_downloads.value(url).get();
    if (!data) {
        emit fileFailed(url);
        return;
    }
    QMutexLocker lock(&data->mutex);
    if (data->finalizing) {
        qWarning() << "Background saver finalizing" << data->shownUrl << "twice";
        return;
    }
    data->finalizing = true;
    data->bytesEnded = true;
    if (data->checked) {
        // The sink checked the file and tried the first move when the body
        // ended; only the answer is left.
        lock.unlock();
        answerVerdict(url);
        return;
    }
    const quint64 id = data->id;
    data->answer = [this, url, id] {
        QMetaObject::invokeMethod(this, [this, url, id] { onVerified(url, id); }, Qt::QueuedConnection);
    };
    // Reading a large file back must not hold up the caller's thread: the
    // check runs on the writer, after the bytes still waiting.
    data->askForCheck();
}

void BackgroundSaver::onVerified(const QString& url, quint64 id)
{
    DownloadData* data = m_downloads.value(url).get();
    if (!data || data->id != id)
        return; // cancelled while it was checked
    answerVerdict(url);
}

void BackgroundSaver::answerVerdict(const QString& url)
{
    DownloadData* data = m_downloads.value(url).get();
    data->drain();
    switch (data->verdict) {
    case Verdict::Good:
        afterMoveAttempt(url, data->firstMove, data->firstMoveError);
        return;
    case Verdict::Corrupt:
        qWarning() << "Corrupt download:" << data->shownUrl;
        removeUrl(url);
        emit fileCorrupt(url);
        return;
    case Verdict::WriteFailed:
        removeUrl(url);
        emit fileFailed(url);
        return;
    }
}

void BackgroundSaver::tryMoveIntoPlace(const QString& url)
{
    DownloadData* data = m_downloads.value(url).get();
    if (!data)
        return; // cancelled while it waited for its next attempt
    QString error;
    const MoveResult result = data->moveIntoPlace(&error);
    afterMoveAttempt(url, result, error);
}

void BackgroundSaver::afterMoveAttempt(const QString& url, MoveResult result, const QString& error)
{
    DownloadData* data = m_downloads.value(url).get();
    switch (result) {
    case MoveResult::Moved:
        removeUrl(url);
        emit fileSucceeded(url);
        return;
    case MoveResult::OutsideRoot: {
        const QString folder = QFileInfo(data->finalPath).absolutePath();
        qWarning() << "Not moving" << data->shownUrl << "into" << folder << ": the folder leads out of"
                   << m_rootFolder;
        m_knownFolders.remove(folder);
        removeUrl(url);
        emit fileFailed(url);
        return;
    }
    case MoveResult::Failed:
        break;
    }
    qDebug() << "Error when copying temp file to final location" << error;
    // Another writer (the unpacker, another launcher) may have put it there
    // first. Only a file counts: a folder in its place is a failure.
    if (QFileInfo(data->finalPath).isFile()) {
        qDebug() << "File exists for" << data->shownUrl << "to" << data->finalPath;
        removeUrl(url);
        emit fileSucceeded(url);
        return;
    }
    if (data->moveAttempts < moveAttempts) {
        qDebug() << "Retrying copy of temp file to final location for" << data->shownUrl << "to" << data->finalPath;
        // The wait runs on the event loop: other downloads go on meanwhile.
        QTimer::singleShot(m_moveRetryDelayMs, this, [this, url] { tryMoveIntoPlace(url); });
        return;
    }
    ExceptionLogger::instance()->logException(QStringLiteral("CopyFailed"),
                          QStringLiteral("Couldn't copy temp file to final location for %1 to %2 after %3 attempts")
                              .arg(data->shownUrl, data->finalPath)
                              .arg(data->moveAttempts),
                          QStringLiteral("copyTempFileToFinalLocation"), source, 177);
    removeUrl(url);
    emit fileFailed(url);
}

void BackgroundSaver::cancel(const QString& url)
{
    removeUrl(url);
}

void BackgroundSaver::removeUrl(const QString& url)
{
    const std::shared_ptr<DownloadData> data = m_downloads.take(url);
    if (!data) {
        qWarning() << "Background saver trying to remove" << loggableUrl(url) << "but it does not exist";
        return;
    }
    {
        QMutexLocker lock(&data->mutex);
        data->closed = true;
        // A sender waiting for room gives up: nothing it sends is kept.
        data->progressed.wakeAll();
    }
    data->drain();
    if (!data->moved && !data->tempFile.fileName().isEmpty()) {
        // Its own file, named for no one else: nothing will use it again.
        // Unless its folder has turned into a link out of the root since.
        data->tempFile.close();
        if (!insideRoot(QFileInfo(data->tempFile.fileName()).absolutePath()))
            qWarning() << "Not removing" << data->tempFile.fileName() << ": the folder leads out of" << m_rootFolder;
        else if (!data->tempFile.remove())
            qWarning() << "Couldn't remove" << data->tempFile.fileName() << ":" << data->tempFile.errorString();
    }
}
