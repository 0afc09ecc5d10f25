#include "backgroundsaver.h"

#include "exceptionlogger.h"
#include "hashedcopy.h"
#include "loggableurl.h"
#include "paths.h"
#include "safepath.h"
#include "temporaryfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>
#include <QtDebug>

#include <deque>
#include <functional>

namespace {

const QString source = QStringLiteral("backgroundsaver");

// Bytes of one download that may wait for its writer; beyond this the caller
// waits, so a slow disk slows the transfer instead of filling memory.
constexpr qint64 maxBacklogBytes = qint64(4) << 20;

// What is read back from disk at a time.
constexpr qint64 readBackBlock = qint64(1) << 20;

// The writers' own pool: a caller that waits for a writer must never wait
// behind long jobs of the global pool (scans, unpacking, copies).
QThreadPool* writerPool()
{
    static QThreadPool* const pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
        return p;
    }();
    return pool;
}

} // namespace

struct BackgroundSaver::DownloadData {
    quint64 id = 0;
    QString shownUrl; // without query, for every message
    QFile tempFile;
    QCryptographicHash hash{QCryptographicHash::Md5};
    QString finalPath;
    QString expectedMd5;
    qint64 received = 0;
    // The first write that did not take all its bytes; later bytes of the
    // download are dropped, since the file can no longer be whole.
    bool writeFailed = false;
    // Set by finalize(): no more bytes come.
    bool finalizing = false;
    // Renamed into place: the temporary name is gone.
    bool moved = false;
    int moveAttempts = 0;
    Verdict verdict = Verdict::WriteFailed;

    // Writing, hashing and the check of what reached the disk run on a
    // writer thread, one job per download at a time, so downloads in flight
    // are written side by side and the caller's thread only hands bytes over.
    // The mutex guards the backlog, writing, verifyRequested and
    // writeFailed; the file, the hash and the verdict belong to the writer
    // until drain() has returned. Bytes handed over are written even when the
    // record goes, as they were before it went.
    QMutex mutex;
    QWaitCondition progressed;
    std::deque<QByteArray> backlog;
    qint64 backlogBytes = 0;
    bool writing = false;
    bool verifyRequested = false;
    // Posts the verdict to the saver's thread; set by finalize().
    std::function<void()> answer;

    // The writer's job: the backlog, then the check when finalize() asked.
    void work();
    void writeBacklog(QMutexLocker& lock);
    void verify();
    // Waits until every byte handed over has been written and hashed, and
    // a check under way has ended.
    void drain();
};

void BackgroundSaver::DownloadData::work()
{
    QMutexLocker lock(&mutex);
    writeBacklog(lock);
    if (verifyRequested) {
        verifyRequested = false;
        lock.unlock();
        verify();
        // Posted before the record is let go: the saver, which waits for
        // every job in its destructor, still exists.
        answer();
        lock.relock();
    }
    writing = false;
    progressed.wakeAll();
}

void BackgroundSaver::DownloadData::writeBacklog(QMutexLocker& lock)
{
    while (!backlog.empty()) {
        const QByteArray bytes = std::move(backlog.front());
        backlog.pop_front();
        const bool skip = writeFailed;
        lock.unlock();
        bool failed = false;
        if (!skip) {
            const qint64 written = tempFile.write(bytes);
            if (written != bytes.size()) {
                failed = true;
                qWarning() << "Couldn't write" << bytes.size() << "bytes of" << shownUrl << "to"
                           << tempFile.fileName() << ":" << tempFile.errorString();
                // Give back the space of the part already written: the file
                // will be fetched again or given up, and a full disk needs
                // every byte.
                tempFile.resize(0);
            } else {
                hash.addData(bytes);
            }
        }
        lock.relock();
        writeFailed = writeFailed || failed;
        backlogBytes -= bytes.size();
        progressed.wakeAll();
    }
}

void BackgroundSaver::DownloadData::verify()
{
    if (writeFailed) {
        verdict = Verdict::WriteFailed;
        return;
    }
    const qint64 onDisk = tempFile.size();
    if (onDisk != received) {
        qWarning() << "Temp file of" << shownUrl << "holds" << onDisk << "bytes of" << received << "received";
        verdict = Verdict::WriteFailed;
        return;
    }
    if (!HashedCopy::sameMd5(QString::fromLatin1(hash.result().toHex()), expectedMd5)) {
        verdict = Verdict::Corrupt;
        return;
    }
    // The bytes received were right; what counts is what the disk holds
    // under the name that is about to become the cached file.
    QCryptographicHash onDiskHash(QCryptographicHash::Md5);
    QByteArray block(int(qBound<qint64>(1, received, readBackBlock)), Qt::Uninitialized);
    bool readable = tempFile.seek(0);
    while (readable) {
        const qint64 read = tempFile.read(block.data(), block.size());
        if (read < 0)
            readable = false;
        if (read <= 0)
            break;
        onDiskHash.addData(block.constData(), int(read));
    }
    if (!readable || !HashedCopy::sameMd5(QString::fromLatin1(onDiskHash.result().toHex()), expectedMd5)) {
        qWarning() << "Temp file of" << shownUrl << "does not hold the bytes received:" << tempFile.fileName();
        verdict = Verdict::WriteFailed;
        return;
    }
    verdict = Verdict::Good;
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
    DownloadData* data = createTempFileHelper(url, finalPath, md5);
    if (!data)
        return false;
    // A second record for one key would leave the first one's answer owed;
    // the queue never asks for one, so this is a bug.
    if (m_downloads.contains(url)) {
        qWarning() << "Background saver replacing the record of" << loggableUrl(url);
        removeUrl(url);
    }
    m_downloads.insert(url, data);
    return true;
}

BackgroundSaver::DownloadData* BackgroundSaver::createTempFileHelper(const QString& url, const QString& finalPath,
                                                                      const QString& md5)
{
    const QString shown = loggableUrl(url);
    const QString folder = QFileInfo(finalPath).absolutePath();
    if (!createFolders(shown, folder)) {
        ExceptionLogger::instance()->logException(QStringLiteral("CreateDirectoriesFailed"),
                              QStringLiteral("Could not create directories for %1, %2").arg(shown, finalPath),
                              QStringLiteral("createTempFileHelper"), source, 24);
        return nullptr;
    }

    auto* data = new DownloadData;
    data->id = ++m_nextId;
    data->shownUrl = shown;
    // Unbuffered: every write reaches the system at once, so a short write
    // (a full disk) shows in its result instead of in a later flush.
    const QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
    bool opened = TemporaryFile::openBeside(data->tempFile, finalPath, mode);
    if (!opened && m_knownFolders.remove(folder)) {
        // The folder went away since it was seen; make it again once.
        opened = createFolders(shown, folder) && TemporaryFile::openBeside(data->tempFile, finalPath, mode);
    }
    if (!opened) {
        ExceptionLogger::instance()->logException(
            QStringLiteral("TempFileOpenFailed"),
            QStringLiteral("Could not open temp file for %1, %2").arg(shown, data->tempFile.fileName()),
            QStringLiteral("createTempFileHelper"), source, 33);
        delete data;
        return nullptr;
    }
    data->expectedMd5 = md5;
    data->finalPath = finalPath;
    return data;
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
    DownloadData* data = m_downloads.value(url);
    if (!data || data->finalizing || size <= 0)
        return;
    QMutexLocker lock(&data->mutex);
    if (data->writeFailed)
        return;
    data->received += size;
    while (data->backlogBytes >= maxBacklogBytes)
        data->progressed.wait(&data->mutex);
    data->backlog.emplace_back(bytes, int(size));
    data->backlogBytes += size;
    if (!data->writing) {
        data->writing = true;
        writerPool()->start([data] { data->work(); });
    }
}

void BackgroundSaver::finalize(const QString& url)
{
    DownloadData* data = m_downloads.value(url);
    if (!data) {
        emit fileFailed(url);
        return;
    }
    if (data->finalizing) {
        qWarning() << "Background saver finalizing" << data->shownUrl << "twice";
        return;
    }
    data->finalizing = true;
    const quint64 id = data->id;
    data->answer = [this, url, id] {
        QMetaObject::invokeMethod(this, [this, url, id] { onVerified(url, id); }, Qt::QueuedConnection);
    };
    // Reading a large file back must not hold up the caller's thread: the
    // check runs on the writer, after the bytes still waiting.
    QMutexLocker lock(&data->mutex);
    data->verifyRequested = true;
    if (!data->writing) {
        data->writing = true;
        writerPool()->start([data] { data->work(); });
    }
}

void BackgroundSaver::onVerified(const QString& url, quint64 id)
{
    DownloadData* data = m_downloads.value(url);
    if (!data || data->id != id)
        return; // cancelled while it was checked
    data->drain();
    switch (data->verdict) {
    case Verdict::Good:
        tryMoveIntoPlace(url);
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
    DownloadData* data = m_downloads.value(url);
    if (!data)
        return; // cancelled while it waited for its next attempt

    ++data->moveAttempts;
    const QString folder = QFileInfo(data->finalPath).absolutePath();
    if (!insideRoot(folder)) {
        qWarning() << "Not moving" << data->shownUrl << "into" << folder << ": the folder leads out of"
                   << m_rootFolder;
        m_knownFolders.remove(folder);
        removeUrl(url);
        emit fileFailed(url);
        return;
    }
    if (data->tempFile.rename(data->finalPath)) {
        data->moved = true;
        removeUrl(url);
        emit fileSucceeded(url);
        return;
    }
    qDebug() << "Error when copying temp file to final location" << data->tempFile.errorString();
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
    DownloadData* data = m_downloads.take(url);
    if (!data) {
        qWarning() << "Background saver trying to remove" << loggableUrl(url) << "but it does not exist";
        return;
    }
    data->drain();
    if (!data->moved) {
        // Its own file, named for no one else: nothing will use it again.
        // Unless its folder has turned into a link out of the root since.
        data->tempFile.close();
        if (!insideRoot(QFileInfo(data->tempFile.fileName()).absolutePath()))
            qWarning() << "Not removing" << data->tempFile.fileName() << ": the folder leads out of" << m_rootFolder;
        else if (!data->tempFile.remove())
            qWarning() << "Couldn't remove" << data->tempFile.fileName() << ":" << data->tempFile.errorString();
    }
    delete data;
}
