#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class QUrl;

// What the download queues of the process share: which cached files are
// being fetched, and how many requests each host has in flight. Main thread
// only, like the queues.
//
// A cached file is fetched by one queue at a time: two writers of one file
// would each take the other's bytes for their own. A queue that finds the
// file claimed waits until it is released, then finds it present or fetches
// it itself.
//
// A network thread opens at most six HTTP/1.1 connections per host. Requests
// beyond them would wait on the thread for a free connection, where neither
// the queue's low-speed limit nor its counts could see them. So on HTTP/1.1
// the queues together keep at most six requests in flight per host; a host
// found to speak HTTP/2 carries all of them on one connection per thread and
// has no such limit.
class FetchRegistry : public QObject
{
    Q_OBJECT

public:
    static constexpr int http1RequestsPerHost = 6;

    static FetchRegistry* instance();

    // True when path was free (it is the owner's now) or is the owner's.
    bool claim(const QString& path, const QObject* owner);
    void release(const QString& path, const QObject* owner);
    bool isClaimedByOther(const QString& path, const QObject* owner) const;

    // "scheme://host:port" of an address: what connections are kept by.
    static QString hostOf(const QUrl& url);
    bool hasHostSlot(const QString& host) const;
    bool takeHostSlot(const QString& host);
    void returnHostSlot(const QString& host);
    void setSpeaksHttp2(const QString& host);
    int requestsInFlight(const QString& host) const { return m_hostRequests.value(host); }

signals:
    // A claim or a host slot was given back; comes on a later turn of the
    // event loop, once however much was given back meanwhile.
    void freed();

private:
    explicit FetchRegistry(QObject* parent = nullptr);
    void announceFreed();

    QHash<QString, const QObject*> m_claims;
    QHash<QString, int> m_hostRequests;
    QSet<QString> m_http2Hosts;
    bool m_freedAnnounced = false;
};
