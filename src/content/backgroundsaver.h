#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

// Turns the byte stream of each download into a verified file of the shared
// cache: the bytes go to "<final path>.tmp" as they arrive, with a running
// MD5; when the download has ended the checksum is compared and the file is
// renamed into place. Each download is known by its key, the address text the
// download queue derived once from the request's URL.
//
// Every key that got a temporary file and was then finalized is answered
// exactly once, by fileSucceeded, fileCorrupt (the MD5 differs) or fileFailed
// (the file could not be written in full or moved into place). Runs on the
// thread that calls it; signals may be emitted from inside finalize.
class BackgroundSaver : public QObject
{
    Q_OBJECT

public:
    explicit BackgroundSaver(QObject* parent = nullptr);
    ~BackgroundSaver() override;

    // Opens (truncating) the temporary file beside finalPath, creating its
    // folder first. False when the folder or the file cannot be made.
    bool createTempFile(const QString& url, const QString& finalPath, const QString& md5);
    // Bytes for a key without a record (a cancelled download) are ignored.
    void addData(const QString& url, const char* data, qint64 size);
    void finalize(const QString& url);
    // Drops the record; the temporary file stays and is truncated when the
    // address is fetched again.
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

    DownloadData* createTempFileHelper(const QString& url, const QString& finalPath, const QString& md5);
    bool createFolders(const QString& url, const QString& folder);
    bool writtenInFull(const QString& url, DownloadData* data);
    // One attempt; schedules the next one while attempts remain.
    void tryMoveIntoPlace(const QString& url);
    void removeUrl(const QString& url);

    QHash<QString, DownloadData*> m_downloads;
    // Folders seen or made by this saver: most files of a build share a few
    // hundred folders, so each is looked up on disk once.
    QSet<QString> m_knownFolders;
    int m_moveRetryDelayMs = 300;
};
