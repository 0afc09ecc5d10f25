#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

// Turns the byte stream of each download into a verified file of the shared
// cache: the bytes go to a temporary file of the download's own beside the
// final path as they arrive, with a running MD5; when the download has ended
// the checksum is compared, what reached the disk is read back and compared
// too, and the file is renamed into place. Each download is known by its key,
// the address text the download queue derived once from the request's URL.
//
// Nothing is written or renamed through a folder that resolves outside the
// root folder (links resolved). A download that ends without its file, in any
// way, leaves no temporary file.
//
// Every key that got a temporary file and was then finalized is answered
// exactly once, by fileSucceeded, fileCorrupt (the MD5 of the bytes received
// differs) or fileFailed (the file could not be written in full, the disk
// does not hold what was received, or it could not be moved into place). The
// answer comes on a later turn of the event loop. Lives on one thread; the
// writing, hashing and reading back run on writer threads.
class BackgroundSaver : public QObject
{
    Q_OBJECT

public:
    explicit BackgroundSaver(QObject* parent = nullptr);
    ~BackgroundSaver() override;

    // The folder every file stays in; the resource-files folder unless set.
    void setRootFolder(const QString& folder);

    // Creates the temporary file beside finalPath, making its folder first.
    // False when the folder or the file cannot be made, or the folder lies
    // outside the root folder.
    bool createTempFile(const QString& url, const QString& finalPath, const QString& md5);
    // Bytes for a key without a record (a cancelled download) are ignored.
    void addData(const QString& url, const char* data, qint64 size);
    void finalize(const QString& url);
    // Drops the record and its temporary file; no answer follows.
    void cancel(const QString& url);

    bool hasRecord(const QString& url) const { return m_downloads.contains(url); }

    // Time between two attempts to move a file into place (the event loop
    // runs meanwhile); tests shorten it.
    void setMoveRetryDelay(int milliseconds) { m_moveRetryDelayMs = milliseconds; }

    static constexpr int moveAttempts = 5;

signals:
    void fileFailed(QString url);
    void fileCorrupt(QString url);
    void fileSucceeded(QString url);

private:
    struct DownloadData;
    enum class Verdict { Good, Corrupt, WriteFailed };

    DownloadData* createTempFileHelper(const QString& url, const QString& finalPath, const QString& md5);
    bool createFolders(const QString& url, const QString& folder);
    bool insideRoot(const QString& folder);
    void onVerified(const QString& url, quint64 id);
    // One attempt; schedules the next one while attempts remain.
    void tryMoveIntoPlace(const QString& url);
    // Ends the record; its temporary file goes unless it was moved into place.
    void removeUrl(const QString& url);

    QHash<QString, DownloadData*> m_downloads;
    QString m_rootFolder;
    QString m_canonicalRoot;
    // Folders seen or made by this saver and found inside the root: most
    // files of a build share a few hundred folders, so each is looked up on
    // disk once.
    QSet<QString> m_knownFolders;
    int m_moveRetryDelayMs = 300;
    quint64 m_nextId = 0;
};
