#include "backgroundsaver.h"

#include "exceptionlogger.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>
#include <QtDebug>

#include <deque>

namespace {

const QString source = QStringLiteral("backgroundsaver");

// Bytes of one download that may wait for its writer; beyond this the caller
// waits, so a slow disk slows the transfer instead of filling memory.
constexpr qint64 maxBacklogBytes = qint64(4) << 20;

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
    QFile tempFile;
    QCryptographicHash hash{QCryptographicHash::Md5};
    QString finalPath;
    QString expectedMd5;
    qint64 received = 0;
    // The first write that did not take all its bytes; later bytes of the
    // download are dropped, since the file can no longer be whole.
    bool writeFailed = false;
    // Set once the checksum matched; the record then only waits for its move.
    bool moving = false;
    int moveAttempts = 0;

    // Writing and hashing run on a writer thread, one job per download at a
    // time, so downloads in flight are written and hashed side by side and
    // the caller's thread only hands bytes over. The mutex guards the
    // backlog, writing and writeFailed; the file and the hash belong to the
    // writer until drain() has returned. Bytes handed over are written even
    // when the record goes, as they were before it went.
    QMutex mutex;
    QWaitCondition progressed;
    std::deque<QByteArray> backlog;
    qint64 backlogBytes = 0;
    bool writing = false;

    void writeBacklog(const QString& url);
    // Waits until every byte handed over has been written and hashed.
    void drain();
};

void BackgroundSaver::DownloadData::writeBacklog(const QString& url)
{
    QMutexLocker lock(&mutex);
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
                qWarning() << "Couldn't write" << bytes.size() << "bytes of" << url << "to" << tempFile.fileName()
                           << ":" << tempFile.errorString();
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
    writing = false;
    progressed.wakeAll();
}

void BackgroundSaver::DownloadData::drain()
{
    QMutexLocker lock(&mutex);
    while (writing)
        progressed.wait(&mutex);
}

BackgroundSaver::BackgroundSaver(QObject* parent) : QObject(parent) {}

BackgroundSaver::~BackgroundSaver()
{
    for (DownloadData* data : qAsConst(m_downloads))
        data->drain();
    qDeleteAll(m_downloads);
}

bool BackgroundSaver::createTempFile(const QString& url, const QString& finalPath, const QString& md5)
{
    // A record still writing to the same temporary file must be done before
    // the file is truncated for the new one.
    if (DownloadData* previous = m_downloads.value(url))
        previous->drain();
    DownloadData* data = createTempFileHelper(url, finalPath, md5);
    if (!data)
        return false;
    // A second record for one key would leave the first one's file open and
    // its answer owed; the queue never asks for one, so this is a bug.
    if (DownloadData* previous = m_downloads.value(url)) {
        qWarning() << "Background saver replacing the record of" << url;
        delete previous;
    }
    m_downloads.insert(url, data);
    return true;
}

BackgroundSaver::DownloadData* BackgroundSaver::createTempFileHelper(const QString& url, const QString& finalPath,
                                                                      const QString& md5)
{
    const QString tempPath = finalPath + QStringLiteral(".tmp");
    const QString folder = QFileInfo(tempPath).absolutePath();
    if (!createFolders(url, folder)) {
        ExceptionLogger::instance()->logException(QStringLiteral("CreateDirectoriesFailed"),
                              QStringLiteral("Could not create directories for %1, %2").arg(url, tempPath),
                              QStringLiteral("createTempFileHelper"), source, 24);
        return nullptr;
    }

    auto* data = new DownloadData;
    data->tempFile.setFileName(tempPath);
    // Unbuffered: every write reaches the system at once, so a short write
    // (a full disk) shows in its result instead of in a later flush.
    const QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered;
    bool opened = data->tempFile.open(mode);
    if (!opened && m_knownFolders.remove(folder)) {
        // The folder went away since it was seen; make it again once.
        opened = createFolders(url, folder) && data->tempFile.open(mode);
    }
    if (!opened) {
        ExceptionLogger::instance()->logException(QStringLiteral("TempFileOpenFailed"),
                              QStringLiteral("Could not open temp file for %1, %2").arg(url, tempPath),
                              QStringLiteral("createTempFileHelper"), source, 33);
        delete data;
        return nullptr;
    }
    data->expectedMd5 = md5;
    data->finalPath = finalPath;
    return data;
}

bool BackgroundSaver::createFolders(const QString& url, const QString& folder)
{
    if (m_knownFolders.contains(folder))
        return true;
    QDir dir(folder);
    if (!dir.exists()) {
        qDebug() << "Folder does not exist - creating" << folder;
        if (!dir.mkpath(QStringLiteral("."))) {
            ExceptionLogger::instance()->logException(QStringLiteral("CreateDirectoryFailed"),
                                  QStringLiteral("Couldn't create folder %1, file URL: %2").arg(folder, url),
                                  QStringLiteral("createFolders"), source, 137);
            return false;
        }
    }
    m_knownFolders.insert(folder);
    return true;
}

void BackgroundSaver::addData(const QString& url, const char* bytes, qint64 size)
{
    DownloadData* data = m_downloads.value(url);
    if (!data || data->moving || size <= 0)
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
        writerPool()->start([data, url] { data->writeBacklog(url); });
    }
}

bool BackgroundSaver::writtenInFull(const QString& url, DownloadData* data)
{
    data->drain();
    if (data->writeFailed)
        return false;
    const qint64 onDisk = data->tempFile.size();
    if (onDisk != data->received) {
        qWarning() << "Temp file of" << url << "holds" << onDisk << "bytes of" << data->received << "received";
        return false;
    }
    return true;
}

void BackgroundSaver::finalize(const QString& url)
{
    DownloadData* data = m_downloads.value(url);
    if (!data) {
        emit fileFailed(url);
        return;
    }
    if (data->moving) {
        qWarning() << "Background saver finalizing" << url << "twice";
        return;
    }
    if (!writtenInFull(url, data)) {
        removeUrl(url);
        emit fileFailed(url);
        return;
    }
    const QString actual = QString::fromLatin1(data->hash.result().toHex());
    if (actual != data->expectedMd5) {
        qWarning() << "Corrupt download:" << url;
        removeUrl(url);
        emit fileCorrupt(url);
        return;
    }
    data->moving = true;
    tryMoveIntoPlace(url);
}

void BackgroundSaver::tryMoveIntoPlace(const QString& url)
{
    DownloadData* data = m_downloads.value(url);
    if (!data)
        return; // cancelled while it waited for its next attempt

    ++data->moveAttempts;
    if (data->tempFile.rename(data->finalPath)) {
        removeUrl(url);
        emit fileSucceeded(url);
        return;
    }
    qDebug() << "Error when copying temp file to final location" << data->tempFile.errorString();
    // Another download of the same file may have put it there first. Only a
    // file counts: a folder in its place is a failure, not a success.
    if (QFileInfo(data->finalPath).isFile()) {
        qDebug() << "File exists for" << url << "to" << data->finalPath;
        removeUrl(url);
        emit fileSucceeded(url);
        return;
    }
    if (data->moveAttempts < moveAttempts) {
        qDebug() << "Retrying copy of temp file to final location for" << url << "to" << data->finalPath;
        // The wait runs on the event loop: other downloads go on meanwhile.
        QTimer::singleShot(m_moveRetryDelayMs, this, [this, url] { tryMoveIntoPlace(url); });
        return;
    }
    ExceptionLogger::instance()->logException(QStringLiteral("CopyFailed"),
                          QStringLiteral("Couldn't copy temp file to final location for %1 to %2 after %3 attempts")
                              .arg(url, data->finalPath)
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
        qWarning() << "Background saver trying to remove" << url << "but it does not exist";
        return;
    }
    data->drain();
    delete data;
}
