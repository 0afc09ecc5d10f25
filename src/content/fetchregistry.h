#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class QUrl;

// What the download queues of the process share: which cached files are
// being fetched, and how many requests each host has in flight. Lives on the
// queue thread, where every queue's worker runs (DownloadQueueWorker).
//
// A cached file is fetched by one queue at a time: two writers of one file
// would each take the other's bytes for their own. A queue that finds the
// file claimed waits until it is released, then finds it present or fetches
// it itself.
//
// A network thread opens at most ten connections per host, each carrying one
// request at a time (HTTP/2 too, see TransferLoop). Requests beyond them would
// wait on the thread for a free connection, where neither the queue's
// low-speed limit nor its counts could see them. So the queues together keep
// at most ten requests in flight per host, one queue's whole window: with
// six, a build of many small files came 20 % slower over HTTP/1.1 than with
// ten, the connections a download tool keeps (bench/README.md); a content
// host takes that many.
class FetchRegistry : public QObject
{
    Q_OBJECT

public:
    static constexpr int requestsPerHost = 10;

    static FetchRegistry* instance();

    // True when path was free (it is the owner's now) or is the owner's.
    bool claim(const QString& path, const QObject* owner);
    void release(const QString& path, const QObject* owner);
    // A true answer counts the owner as waiting for freed().
    bool isClaimedByOther(const QString& path, const QObject* owner) const;

    // "scheme://host:port" of an address: what connections are kept by.
    static QString hostOf(const QUrl& url);
    // A false answer counts the asker as waiting for freed().
    bool hasHostSlot(const QString& host, const QObject* asker) const;
    bool takeHostSlot(const QString& host, const QObject* taker);
    void returnHostSlot(const QString& host, const QObject* giver);
    int requestsInFlight(const QString& host) const { return m_hostRequests.value(host); }

signals:
    // A claim or a host slot was given back while another queue waited for
    // one; comes on a later turn of the event loop, once however much was
    // given back meanwhile.
    void freed();

private:
    explicit FetchRegistry(QObject* parent = nullptr);
    void announceFreed(const QObject* giver);

    QHash<QString, const QObject*> m_claims;
    QHash<QString, int> m_hostRequests;
    bool m_freedAnnounced = false;
    // The queues told no (a host full, a file claimed) since the last
    // announcement.
    mutable QSet<const QObject*> m_waiting;
};
