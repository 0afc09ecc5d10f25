#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

// Turns the byte stream of each download into a verified file of the shared
// cache: the bytes go to a temporary file of the download's own beside the
// final path as they arrive, with a running MD5; when the download has ended
// the checksum is compared, what reached the disk is read back and found to
// be the bytes received, and the file is renamed into place. Each download is
// known by its key, the address text the download queue derived once from
// the request's URL.
//
// Nothing is written or renamed through a folder that resolves outside the
// root folder (links resolved). A download that ends without its file, in any
// way, leaves no temporary file.
//
// Every key that got a temporary file and was then finalized is answered
// exactly once, by fileSucceeded, fileCorrupt (the MD5 of the bytes received
// differs) or fileFailed (the file could not be written in full, the disk
// does not hold what was received, or it could not be moved into place). The
// answer comes on a later turn of the event loop, or from finalize() itself
// when the sink has already checked the file and moved it into place. Lives on one thread; the
// writing, hashing, reading back and the first attempt to move the file run on
// writer threads. The bytes may also come from another thread, through the
// download's sink.
class BackgroundSaver : public QObject
{
    Q_OBJECT

public:
    // Where the bytes of one download go when they come from another thread
    // (a network thread), which then also does the writing, hashing and
    // checking itself: one thread at a time, in order. Bytes that come after
    // the download was cancelled or finalized are dropped; the sink outlives
    // its record safely.
    class Sink
    {
    public:
        virtual ~Sink() = default;
        // Makes the temporary file, before the first byte; false (reported)
        // when it cannot be made.
        virtual bool open() = 0;
        virtual void addData(const char* data, qint64 size) = 0;
        // The body has ended without error: the file is checked and moved
        // into place now, on the sender's thread; finalize() then only
        // answers.
        virtual void complete() = 0;
    };

    explicit BackgroundSaver(QObject* parent = nullptr);
    ~BackgroundSaver() override;

    // The folder every file stays in; the resource-files folder unless set.
    void setRootFolder(const QString& folder);

    // Creates the temporary file beside finalPath, making its folder first.
    // False when the folder or the file cannot be made, or the folder lies
    // outside the root folder.
    bool createTempFile(const QString& url, const QString& finalPath, const QString& md5);
    // The same for a download whose bytes come through its sink: the folder
    // is made now, the temporary file by the sink on its own thread.
    bool createRecord(const QString& url, const QString& finalPath, const QString& md5);
    // Bytes for a key without a record (a cancelled download) are ignored.
    void addData(const QString& url, const char* data, qint64 size);
    // The sink of a key's record; null without one.
    std::shared_ptr<Sink> sink(const QString& url) const;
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

    enum class MoveResult { Moved, OutsideRoot, Failed };

    // A record with its folder made (false, reported, when it cannot be);
    // its file is not open yet.
    std::shared_ptr<DownloadData> newRecord(const QString& url, const QString& finalPath, const QString& md5);
    void addRecord(const QString& url, std::shared_ptr<DownloadData> data);
    bool createFolders(const QString& url, const QString& folder);
    bool insideRoot(const QString& folder);
    void onVerified(const QString& url, quint64 id);
    void answerVerdict(const QString& url);
    // One attempt on the saver's thread.
    void tryMoveIntoPlace(const QString& url);
    // What follows an attempt; schedules the next one while attempts remain.
    void afterMoveAttempt(const QString& url, MoveResult result, const QString& error);
    // Ends the record; its temporary file goes unless it was moved into place.
    void removeUrl(const QString& url);

    QHash<QString, std::shared_ptr<DownloadData>> m_downloads;
    QString m_rootFolder;
    QString m_canonicalRoot;
    // Folders seen or made by this saver and found inside the root: most
    // files of a build share a few hundred folders, so each is looked up on
    // disk once.
    QSet<QString> m_knownFolders;
    int m_moveRetryDelayMs = 300;
    quint64 m_nextId = 0;
};
