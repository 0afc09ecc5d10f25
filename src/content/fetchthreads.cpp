#include "fetchthreads.h"

#include "transferloop.h"
#include "writerthreads.h"

#include <QCoreApplication>
#include <QNetworkProxyFactory>
#include <QThread>

#include <curl/curl.h>

#include <algorithm>

void FetchThreads::Channel::close()
{
    {
        QMutexLocker lock(&m_mutex);
        m_owner = nullptr;
    }
    // A wake-up being posted still names the owner: it is waited for, a
    // matter of microseconds, before the owner may go.
    while (m_wakeUpsBeingPosted.load() > 0)
        QThread::yieldCurrentThread();
}

bool FetchThreads::Channel::post(std::function<void()> call)
{
    QObject* owner = nullptr;
    {
        // Checked and counted under the lock: a closed channel takes nothing,
        // and close() waits for a wake-up counted here.
        QMutexLocker lock(&m_mutex);
        if (!m_owner)
            return false;
        m_posted.emplace_back(++m_postedCount, std::move(call));
        if (m_scheduled)
            return true;
        m_scheduled = true;
        owner = m_owner;
        m_wakeUpsBeingPosted.fetch_add(1);
    }
    // Posted outside the lock: waking the owner's thread is a system call,
    // and the other network threads and the owner, who take the lock for
    // every call they post or run, would wait for it.
    QMetaObject::invokeMethod(owner, [self = shared_from_this()] { self->runPosted(); }, Qt::QueuedConnection);
    m_wakeUpsBeingPosted.fetch_sub(1);
    return true;
}

quint64 FetchThreads::Channel::postedCount()
{
    QMutexLocker lock(&m_mutex);
    return m_postedCount;
}

void FetchThreads::Channel::runPosted(quint64 upTo)
{
    for (;;) {
        std::function<void()> call;
        {
            // A call may end the owner (a finished task deleted at once):
            // what follows is dropped with it.
            QMutexLocker lock(&m_mutex);
            if (!m_owner || m_posted.empty()) {
                m_scheduled = false;
                return;
            }
            if (m_posted.front().first > upTo)
                return; // the rest runs when the scheduled turn comes
            call = std::move(m_posted.front().second);
            m_posted.pop_front();
        }
        call();
    }
}

namespace {

// The proxy the launcher's own settings choose for an address (the system's
// when "use the system's proxy" is on, as for every other request of the
// launcher), in libcurl's terms. Qt's own HTTPS requests take the first
// proxy of the list that can tunnel a connection (no proxy at all is one
// such) and skip the others; where none can, they fail. The transfer
// follows that choice exactly.
TransferLoop::Proxy proxyFor(const QUrl& url)
{
    TransferLoop::Proxy proxy;
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    const auto chosen = std::find_if(proxies.cbegin(), proxies.cend(), [](const QNetworkProxy& candidate) {
        return candidate.capabilities().testFlag(QNetworkProxy::TunnelingCapability);
    });
    if (chosen == proxies.cend() && !proxies.isEmpty()) {
        proxy.suitable = false;
        return proxy;
    }
    if (chosen == proxies.cend())
        return proxy; // Qt's manager goes straight to the server for an empty list
    QByteArray scheme;
    switch (chosen->type()) {
    case QNetworkProxy::NoProxy: return proxy;
    case QNetworkProxy::HttpProxy: scheme = "http"; break;
    case QNetworkProxy::Socks5Proxy:
        scheme = chosen->capabilities().testFlag(QNetworkProxy::HostNameLookupCapability) ? "socks5h" : "socks5";
        break;
    default:
        // A kind this engine cannot speak: failing is safer than going
        // around the proxy.
        proxy.suitable = false;
        return proxy;
    }
    const QString host = chosen->hostName().contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + chosen->hostName() + QLatin1Char(']')
                             : chosen->hostName();
    proxy.address = scheme + "://" + host.toUtf8() + ':' + QByteArray::number(chosen->port());
    proxy.user = chosen->user().toUtf8();
    proxy.password = chosen->password().toUtf8();
    return proxy;
}

struct NetworkThreads {
    std::vector<std::unique_ptr<TransferLoop>> loops;
};

void stopNetworkThreads();

NetworkThreads& networkThreads()
{
    // Made on first use by the owners' (main) thread; stopped when the
    // application ends.
    static NetworkThreads* const all = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* made = new NetworkThreads;
        const int count = FetchThreads::threadCount();
        for (int i = 0; i < count; ++i)
            made->loops.push_back(std::make_unique<TransferLoop>(i + 1));
        qAddPostRoutine(stopNetworkThreads);
        return made;
    }();
    return *all;
}

void stopNetworkThreads()
{
    for (const std::unique_ptr<TransferLoop>& loop : networkThreads().loops)
        loop->stop();
    // The sinks handed bytes and checks to the writer threads, which nothing
    // else waits for: what they hold is written and checked now, while the
    // process is whole, not while its statics go.
    WriterThreads::waitForDone();
}

} // namespace

int FetchThreads::threadCount()
{
    // Each thread carries its transfers' TLS and HTTP and writes and checks
    // their small files; a few of them carry what the disk and the hashing
    // can take without crowding the writer threads.
    return qBound(1, QThread::idealThreadCount() / 2, 4);
}

std::shared_ptr<FetchThreads::Transfer> FetchThreads::start(Start start)
{
    const NetworkThreads& all = networkThreads();
    TransferLoop* loop = all.loops.front().get();
    for (const std::unique_ptr<TransferLoop>& candidate : all.loops)
        if (candidate->load() < loop->load())
            loop = candidate.get();
    const TransferLoop::Proxy proxy = proxyFor(start.request.url());
    return loop->start(std::move(start), proxy);
}
