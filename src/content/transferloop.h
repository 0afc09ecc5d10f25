#pragma once

#include "fetchthreads.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

typedef void CURL;
typedef void CURLM;
typedef void CURLSH;
typedef struct x509_store_st X509_STORE;

// One network thread of the content downloads: a libcurl multi handle that
// carries every transfer given to this thread. Its connections (HTTP/2 where
// the server offers it, one request at a time on each) and their TLS sessions
// serve one file after the other; at most ten connections per host. A body goes
// from the socket to the transfer's sink on this thread, with no hop through
// an event loop. Every decision about what to fetch stays with the owner of
// the transfer; this thread only carries out a request and reports how it
// ended.
class TransferLoop
{
public:
    // A transfer as this thread knows it.
    class Job;

    // Where a transfer's connection goes first: an empty address goes
    // straight to the server.
    struct Proxy {
        QByteArray address; // "http://host:port", "socks5h://host:port"
        QByteArray user;
        QByteArray password;
        // False when none of the proxies the settings name can carry the
        // transfer: it fails, as Qt's requests do.
        bool suitable = true;
    };

    explicit TransferLoop(int number);
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // From any thread.
    std::shared_ptr<FetchThreads::Transfer> start(FetchThreads::Start start, const Proxy& proxy);
    // Ends every transfer still running without a word to its owner.
    void stop();

    int load() const { return m_load.load(); }

private:
    enum class Command { Begin, Abort, Resume, Refuse };
    struct Order {
        Command command;
        std::shared_ptr<Job> job;
    };

    friend class Job;
    void order(Command command, const std::shared_ptr<Job>& job);
    void run();
    void takeOrders();
    void begin(const std::shared_ptr<Job>& job);
    void addToMulti(const std::shared_ptr<Job>& job);
    std::shared_ptr<Job> runningJob(const Job* job) const;
    void abortJob(const std::shared_ptr<Job>& job);
    void collectEnded();
    void endStalled();
    int msUntilNextStall() const;
    void end(const std::shared_ptr<Job>& job, int curlResult);
    void endWith(const std::shared_ptr<Job>& job, const FetchThreads::Outcome& outcome);
    void askAboutCertificate(const std::shared_ptr<Job>& job);
    // The system's roots and, besides them, the request's own CA
    // certificates (the launcher's extra ones).
    X509_STORE* rootsFor(const QList<QSslCertificate>& certificates);
    CURL* takeEasy();
    void recycle(CURL* easy);

    // A socket of this thread's connections, named by its local end, as
    // libcurl names a connection to a transfer.
    struct Socket {
        int fd = -1;
        QByteArray localEnd; // "address port", once connected
        // An HTTP/1 answer has ended on it: what arrives before the next
        // request is nobody's answer.
        bool carriedHttp1Answer = false;
    };
    void forgetSocket(int fd);
    Socket* socketAt(const char* localAddress, long localPort);
    void noteHttp1Answer(CURL* easy);

    CURLM* m_multi = nullptr;
    CURLSH* m_share = nullptr;
    std::thread m_thread;
    std::atomic<int> m_load{0};
    // Milliseconds of the steady clock at the start of the thread's turn.
    qint64 m_now = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_ordersMutex;
    std::vector<Order> m_orders;
    // Transfers with a request out or waiting for a certificate answer.
    std::vector<std::shared_ptr<Job>> m_running;
    std::vector<CURL*> m_idleHandles;
    std::vector<Socket> m_sockets;
    // This thread's reference to the shared trust store of the last CA list
    // asked for, reused while the owners ask for the same list.
    QList<QSslCertificate> m_rootCertificates;
    X509_STORE* m_roots = nullptr;
    bool m_rootsMade = false;
};
