#pragma once

#include <QList>
#include <QMutex>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSslError>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// The network threads of the download queues. A file of a build is small and
// there are tens of thousands of them, so what counts is the work per
// request: each network thread carries its transfers on one libcurl multi
// handle (TransferLoop), which reuses connections and TLS sessions, speaks
// HTTP/2 where the server offers it, and hands each body to its sink on that
// thread as it comes off the socket. Only a transfer's outcome, and now and
// then news that bytes arrived, come back to the owner's thread. The threads
// live until the application ends; their end then also waits for the writer
// threads (WriterThreads) the sinks handed work to.
//
// What a transfer knows of its owner goes through the owner's Channel: once
// the owner has closed it (in its destructor), nothing more is posted to it.
class FetchThreads
{
public:
    // The owner's side of its transfers: how to reach it from a network
    // thread, and whether it has been told that bytes arrived.
    class Channel : public std::enable_shared_from_this<Channel>
    {
    public:
        explicit Channel(QObject* owner) : m_owner(owner) {}
        // No call reaches the owner after this returns, unless from inside a
        // call that is running.
        void close();
        // Runs call on the owner's thread, later, after the calls posted
        // before it; calls that wait together run in one turn of the event
        // loop. False once closed.
        bool post(std::function<void()> call);
        // The number of calls posted so far.
        quint64 postedCount();
        // True for the first caller after the owner took the news.
        bool markDataPosted() { return !m_dataPosted.exchange(true); }
        void takeDataNews() { m_dataPosted.store(false); }
        // On the owner's thread: runs what was posted, in order, now, up to
        // the upTo-th call posted (all of them by default, those posted
        // meanwhile too). Safe to call from inside a posted call.
        void runPosted(quint64 upTo = ~quint64(0));

    private:
        QMutex m_mutex;
        QObject* m_owner;
        // Each call with its number, counted from 1.
        std::deque<std::pair<quint64, std::function<void()>>> m_posted;
        quint64 m_postedCount = 0;
        bool m_scheduled = false;
        // Wake-ups of the owner's thread posted outside the lock, not yet done.
        std::atomic<int> m_wakeUpsBeingPosted{0};
        std::atomic<bool> m_dataPosted{false};
    };

    struct Outcome {
        // False when the sink could not be made ready: no request went out.
        bool prepared = true;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString;
        // An HTTP status arrived: the server answered.
        bool answered = false;
        // The bytes of the body, all of which went to the sink.
        qint64 received = 0;
    };

    // One GET on a network thread.
    class Transfer
    {
    public:
        virtual ~Transfer() = default;
        // Bytes of the body so far; they reached the sink before they count.
        virtual qint64 received() const = 0;
        // From any thread; the outcome still comes, with the error of an
        // aborted operation unless the transfer had ended anyway.
        virtual void abort() = 0;
    };

    struct Start {
        // The address, its trust store (the configuration's CA list) and its
        // transfer timeout; raw headers go out with it.
        QNetworkRequest request;
        // Errors the user let pass for this address: the handshake goes on
        // when it meets exactly these.
        QList<QSslError> expectedSslErrors;
        std::shared_ptr<Channel> channel;
        // On the network thread before the request goes out; false stops it.
        std::function<bool()> prepare;
        // On the network thread, for every block of the body in order.
        std::function<void(const char*, qint64)> sink;
        // On the network thread, when the body has ended without error,
        // before the outcome is posted.
        std::function<void()> bodyComplete;
        // On the owner's thread, asked after a handshake met certificate
        // errors: true fetches the file again, letting exactly these errors
        // pass. The transfer waits for the answer, so it must not put a
        // question to the user.
        std::function<bool(const QList<QSslError>&)> decideSslErrors;
        // On the owner's thread, once, after the last byte went to the sink.
        std::function<void(const Outcome&)> finished;
        // On the owner's thread after bytes arrived; several arrivals may
        // share one call.
        std::function<void()> dataArrived;
    };

    // Starts the request on the least busy network thread.
    static std::shared_ptr<Transfer> start(Start start);

    static int threadCount();
};
