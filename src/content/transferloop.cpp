#include "transferloop.h"

#include "fetchregistry.h"
#include "peerverification.h"

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <QtDebug>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connections one thread keeps to a host at most: as many as the queues keep
// requests in flight to one host (FetchRegistry), so none waits on the thread
// for a connection, whatever the number of threads.
constexpr long connectionsPerHost = FetchRegistry::requestsPerHost;

// Requests one HTTP/2 connection carries at a time. One: each request in
// flight then has a connection of its own, as over HTTP/1.1. With streams side
// by side on one connection per thread, a build of 64 MiB files took 38 % and
// one of files of 4–64 KiB 12 % longer than with a connection each
// (bench/README.md): the server serves a connection on one of its cores, and a
// few connections fall unevenly on its cores where ten spread out.
constexpr long streamsPerConnection = 1;

// What libcurl reads from a socket at a time: big enough that a large file
// is not cut into thousands of calls, small enough to stay out of mmap.
constexpr long receiveBufferSize = 64 * 1024;

// Handles kept for the next transfers: as many as a thread has in flight.
constexpr size_t idleHandlesKept = 16;

// The longest the thread sleeps without looking at its transfers' clocks.
constexpr int longestSleepMs = 1000;

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QNetworkReply::NetworkError errorOfStatus(long status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: return status >= 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// What Qt reports when a proxy answers a tunnel request (CONNECT) with
// anything but success, so the queue's retry rules see the same error kinds
// whichever way a file was fetched.
struct ProxyRefusal {
    QNetworkReply::NetworkError error;
    QString text;
};

ProxyRefusal refusalOfConnectStatus(long status, const QString& host)
{
    switch (status) {
    case 403:
    case 405: return {QNetworkReply::UnknownNetworkError, QStringLiteral("Proxy denied connection")};
    case 404: return {QNetworkReply::HostNotFoundError, QStringLiteral("Host %1 not found").arg(host)};
    case 407:
        return {QNetworkReply::ProxyAuthenticationRequiredError, QStringLiteral("Proxy requires authentication")};
    case 503: return {QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused")};
    default: return {QNetworkReply::UnknownNetworkError, QStringLiteral("Error communicating with HTTP proxy")};
    }
}

// A TLS handshake that ended because the peer went away, not because it
// refused us: the connection was lost, as for a reset during the request.
bool handshakeLostConnection(const char* errorText, long osError)
{
    return osError == ECONNRESET || osError == EPIPE || std::strstr(errorText, "SSL_ERROR_SYSCALL")
           || std::strstr(errorText, "unexpected eof") || std::strstr(errorText, "reset by peer");
}

// "address port" of a connected socket's own end, as libcurl writes it; empty
// before the socket is connected.
QByteArray localEndOf(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else {
        return {};
    }
    if (port == 0)
        return {};
    return QByteArray(text) + ' ' + QByteArray::number(port);
}

// Qt keeps a certificate as the TLS library's own object: the store takes a
// reference to it. Decoding the CA list again would cost each network thread
// about 2 ms a certificate, a third of a second before its first request.
void addToStore(X509_STORE* store, const QSslCertificate& certificate)
{
    if (auto* x509 = static_cast<X509*>(certificate.handle())) {
        X509_STORE_add_cert(store, x509);
        return;
    }
    const QByteArray der = certificate.toDer();
    const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
    if (X509* decoded = d2i_X509(nullptr, &data, der.size())) {
        X509_STORE_add_cert(store, decoded);
        X509_free(decoded);
    }
}

// The trust store for a list of the launcher's extra CAs, with a reference
// of the caller's own: the system's roots as OpenSSL finds them (its
// certificate file, read here, and its hashed folder, looked up as a chain
// needs it) and those CAs. Every network thread shares the one store of the
// list asked for last, which OpenSSL lets many threads use at once: reading
// the certificate file takes 25 ms alone, and 110 ms a thread when each of
// four builds its own at the start of a download. Reading the whole store
// through Qt instead took a tenth of a second and more.
X509_STORE* sharedRootsFor(const QList<QSslCertificate>& certificates)
{
    static std::mutex mutex;
    static QList<QSslCertificate> builtFor;
    // Never freed: the threads that share it end with the process.
    static X509_STORE* built = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!built || certificates != builtFor) {
        X509_STORE* store = X509_STORE_new();
        if (!store)
            return nullptr;
        X509_STORE_set_default_paths(store);
        for (const QSslCertificate& certificate : certificates)
            addToStore(store, certificate);
        if (built)
            X509_STORE_free(built); // the threads using it hold their own reference
        built = store;
        builtFor = certificates;
    }
    X509_STORE_up_ref(built);
    return built;
}

} // namespace

class TransferLoop::Job : public FetchThreads::Transfer, public std::enable_shared_from_this<Job>
{
public:
    FetchThreads::Start start;
    TransferLoop* loop = nullptr;
    QByteArray url;
    QString host;
    Proxy proxy;
    QList<QSslCertificate> roots;
    int timeoutMs = 0;
    QList<QSslError> allowed;
    std::shared_ptr<PeerVerification> verification;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::atomic<qint64> receivedBytes{0};
    std::atomic<bool> aborted{false};
    qint64 lastActivityMs = 0;
    long status = 0;
    // The certificate question was put once; a second refusal is final.
    bool asked = false;
    bool waitingForAnswer = false;
    // The kept-alive connection libcurl chose held bytes nobody asked for;
    // the request goes out again on a connection of its own.
    bool connectionUnclean = false;
    bool freshConnection = false;

    qint64 received() const override { return receivedBytes.load(); }
    void abort() override
    {
        aborted.store(true);
        loop->order(Command::Abort, shared_from_this());
    }

    // The handle goes back to the thread's pool.
    void releaseEasy()
    {
        if (easy)
            loop->recycle(easy);
        easy = nullptr;
        curl_slist_free_all(headers);
        headers = nullptr;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static CURLcode onTlsContext(CURL*, void* context, void* self);
    static int beforeRequest(void* self, char* remoteAddress, char* localAddress, int remotePort, int localPort);
    // The loop's, for every socket of its connections.
    static int onSocketOpened(void* loop, curl_socket_t fd, curlsocktype purpose);
    static int onSocketClosing(void* loop, curl_socket_t fd);
};

int TransferLoop::Job::onSocketOpened(void* loop, curl_socket_t fd, curlsocktype)
{
    // A number in use again: whatever had it before has gone.
    static_cast<TransferLoop*>(loop)->forgetSocket(fd);
    Socket socket;
    socket.fd = fd;
    static_cast<TransferLoop*>(loop)->m_sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int TransferLoop::Job::onSocketClosing(void* loop, curl_socket_t fd)
{
    static_cast<TransferLoop*>(loop)->forgetSocket(fd);
    return close(fd);
}

size_t TransferLoop::Job::onBody(char* data, size_t size, size_t count, void* self)
{
    Job& job = *static_cast<Job*>(self);
    const size_t bytes = size * count;
    job.lastActivityMs = job.loop->m_now;
    if (job.status == 0)
        curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &job.status);
    if (job.status >= 400)
        return bytes; // an error page, not the file
    job.start.sink(data, qint64(bytes));
    job.receivedBytes += qint64(bytes);
    const std::shared_ptr<FetchThreads::Channel>& channel = job.start.channel;
    if (job.start.dataArrived && channel->markDataPosted()) {
        // One call for however many arrivals come before the owner takes it.
        channel->post([channel, dataArrived = job.start.dataArrived] {
            channel->takeDataNews();
            dataArrived();
        });
    }
    return bytes;
}

CURLcode TransferLoop::Job::onTlsContext(CURL*, void* context, void* self)
{
    Job& job = *static_cast<Job*>(self);
    PeerVerification::install(job.verification, static_cast<SSL_CTX*>(context), job.loop->rootsFor(job.roots));
    return CURLE_OK;
}

int TransferLoop::Job::beforeRequest(void* self, char*, char* localAddress, int, int localPort)
{
    Job& job = *static_cast<Job*>(self);
    const Socket* socket = job.loop->socketAt(localAddress, localPort);
    if (!socket || !socket->carriedHttp1Answer)
        return CURL_PREREQFUNC_OK; // a new connection, or one of HTTP/2's
    // A kept-alive HTTP/1 connection is quiet between an answer and the next
    // request. Bytes waiting now (past the last answer's end, or the peer's
    // close) would be read as this request's answer. libcurl checks only
    // that the connection is alive.
    curl_tlssessioninfo* tls = nullptr;
    curl_easy_getinfo(job.easy, CURLINFO_TLS_SSL_PTR, &tls);
    const bool decrypted = tls && tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals
                           && SSL_has_pending(static_cast<SSL*>(tls->internals));
    char byte = 0;
    const ssize_t peeked = recv(socket->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool waiting = peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    if (!decrypted && !waiting)
        return CURL_PREREQFUNC_OK;
    job.connectionUnclean = true;
    return CURL_PREREQFUNC_ABORT;
}

TransferLoop::TransferLoop(int number)
{
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, connectionsPerHost);
    curl_multi_setopt(m_multi, CURLMOPT_MAX_CONCURRENT_STREAMS, streamsPerConnection);
    // The thread's transfers share their TLS sessions and name look-ups; the
    // connections are the multi handle's own.
    m_share = curl_share_init();
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    m_thread = std::thread([this, number] {
        pthread_setname_np(pthread_self(), QByteArray("Download net " + QByteArray::number(number)).constData());
        run();
    });
}

TransferLoop::~TransferLoop()
{
    stop();
    for (CURL* easy : m_idleHandles)
        curl_easy_cleanup(easy);
    curl_multi_cleanup(m_multi);
    curl_share_cleanup(m_share);
    if (m_roots)
        X509_STORE_free(m_roots);
}

void TransferLoop::stop()
{
    if (m_stopping.exchange(true))
        return;
    curl_multi_wakeup(m_multi);
    if (m_thread.joinable())
        m_thread.join();
}

std::shared_ptr<FetchThreads::Transfer> TransferLoop::start(FetchThreads::Start start, const Proxy& proxy)
{
    auto job = std::make_shared<Job>();
    const QUrl url = start.request.url();
    job->url = url.toEncoded();
    job->host = url.host();
    job->proxy = proxy;
    job->roots = start.request.sslConfiguration().caCertificates();
    job->timeoutMs = start.request.transferTimeout();
    job->allowed = start.expectedSslErrors;
    job->start = std::move(start);
    job->loop = this;
    ++m_load;
    order(Command::Begin, job);
    return job;
}

void TransferLoop::order(Command command, const std::shared_ptr<Job>& job)
{
    {
        std::lock_guard<std::mutex> lock(m_ordersMutex);
        if (m_stopping.load())
            return; // the application ends: nobody waits for an outcome
        const bool wasEmpty = m_orders.empty();
        m_orders.push_back(Order{command, job});
        if (!wasEmpty)
            return; // the thread has been woken for the first order already
    }
    curl_multi_wakeup(m_multi);
}

void TransferLoop::run()
{
    while (!m_stopping.load()) {
        // One reading of the clock per turn: on some machines each reading
        // is a system call, and a turn is short against any timeout.
        m_now = nowMs();
        takeOrders();
        int running = 0;
        curl_multi_perform(m_multi, &running);
        collectEnded();
        endStalled();
        curl_multi_poll(m_multi, nullptr, 0, msUntilNextStall(), nullptr);
    }
    for (const std::shared_ptr<Job>& job : m_running) {
        if (job->easy)
            curl_multi_remove_handle(m_multi, job->easy);
        job->releaseEasy();
    }
    m_running.clear();
    std::lock_guard<std::mutex> lock(m_ordersMutex);
    m_orders.clear();
}

void TransferLoop::takeOrders()
{
    std::vector<Order> orders;
    {
        std::lock_guard<std::mutex> lock(m_ordersMutex);
        orders.swap(m_orders);
    }
    for (const Order& order : orders) {
        switch (order.command) {
        case Command::Begin: begin(order.job); break;
        case Command::Abort: abortJob(order.job); break;
        case Command::Resume:
            if (runningJob(order.job.get()) && order.job->waitingForAnswer) {
                order.job->waitingForAnswer = false;
                order.job->allowed = order.job->verification->refusedErrors();
                addToMulti(order.job);
            }
            break;
        case Command::Refuse:
            if (runningJob(order.job.get()) && order.job->waitingForAnswer) {
                FetchThreads::Outcome outcome;
                outcome.error = QNetworkReply::SslHandshakeFailedError;
                outcome.errorString = QStringLiteral("SSL handshake failed");
                endWith(order.job, outcome);
            }
            break;
        }
    }
}

void TransferLoop::begin(const std::shared_ptr<Job>& job)
{
    const bool aborted = job->aborted.load();
    m_running.push_back(job);
    if (aborted || (job->start.prepare && !job->start.prepare())) {
        FetchThreads::Outcome outcome;
        outcome.prepared = aborted;
        outcome.error = QNetworkReply::OperationCanceledError;
        outcome.errorString = QStringLiteral("Operation canceled");
        endWith(job, outcome);
        return;
    }
    if (!job->proxy.suitable) {
        FetchThreads::Outcome outcome;
        outcome.error = QNetworkReply::ProxyNotFoundError;
        outcome.errorString = QStringLiteral("No suitable proxy found");
        endWith(job, outcome);
        return;
    }
    addToMulti(job);
}

void TransferLoop::addToMulti(const std::shared_ptr<Job>& job)
{
    job->verification = std::make_shared<PeerVerification>(job->host, job->allowed);
    job->status = 0;
    job->errorText[0] = '\0';
    job->lastActivityMs = m_now;
    CURL* easy = takeEasy();
    job->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, job->url.constData());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, job.get());
    curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job->errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Job::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, job.get());
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Mozilla/5.0");
    if (job->timeoutMs > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(job->timeoutMs));

    // The chain is judged by PeerVerification, with the launcher's trust
    // store; libcurl's own checks stay on behind it.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, job->verification->allowsHostMismatch() ? 0L : 2L);
    // libcurl would keep the store of a connection for a day and give it to
    // later connections in place of theirs: a CA taken off the request's
    // list would still be trusted. The store is the launcher's, kept by
    // sharedRootsFor.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Job::onTlsContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, job.get());
    // The loop keeps track of its sockets; a connection outlives the
    // transfer that opened it, the loop outlives them all.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Job::onSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Job::onSocketClosing);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Job::beforeRequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, job.get());
    if (job->freshConnection)
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (job->allowed.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    } else {
        // A certificate let pass for this transfer: its connection and its
        // TLS session serve no other transfer, which must pass the check
        // on its own. Over HTTP/2 libcurl would put other transfers' streams
        // on the open connection, with no handshake of theirs to judge, and
        // no option keeps it from doing so; HTTP/1.1 carries one request at
        // a time, and the connection closes with this one.
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    // The proxy Qt chose for the address, or none (an empty one keeps libcurl
    // from reading the environment's proxy on its own terms), and no
    // exceptions of libcurl's own: it would read no_proxy and NO_PROXY by
    // rules other than Qt's.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROXY, job->proxy.address.constData());
    if (!job->proxy.user.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, job->proxy.user.constData());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, job->proxy.password.constData());
    }

    const QList<QByteArray> names = job->start.request.rawHeaderList();
    for (const QByteArray& name : names)
        job->headers = curl_slist_append(job->headers,
                                         (name + ": " + job->start.request.rawHeader(name)).constData());
    if (job->headers)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, job->headers);

    curl_multi_add_handle(m_multi, easy);
}

void TransferLoop::forgetSocket(int fd)
{
    m_sockets.erase(
        std::remove_if(m_sockets.begin(), m_sockets.end(), [fd](const Socket& socket) { return socket.fd == fd; }),
        m_sockets.end());
}

TransferLoop::Socket* TransferLoop::socketAt(const char* localAddress, long localPort)
{
    if (!localAddress || localPort <= 0)
        return nullptr;
    const QByteArray wanted = QByteArray(localAddress) + ' ' + QByteArray::number(qlonglong(localPort));
    for (Socket& socket : m_sockets) {
        if (socket.localEnd.isEmpty())
            socket.localEnd = localEndOf(socket.fd);
        if (socket.localEnd == wanted)
            return &socket;
    }
    return nullptr;
}

void TransferLoop::noteHttp1Answer(CURL* easy)
{
    char* localAddress = nullptr;
    long localPort = 0;
    curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &localAddress);
    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
    if (Socket* socket = socketAt(localAddress, localPort))
        socket->carriedHttp1Answer = true;
}

CURL* TransferLoop::takeEasy()
{
    if (m_idleHandles.empty())
        return curl_easy_init();
    CURL* easy = m_idleHandles.back();
    m_idleHandles.pop_back();
    return easy;
}

void TransferLoop::recycle(CURL* easy)
{
    // A handle keeps its buffers between transfers: no allocation of them
    // per file. What it was set to goes; every transfer sets its own.
    if (m_idleHandles.size() >= idleHandlesKept) {
        curl_easy_cleanup(easy);
        return;
    }
    curl_easy_reset(easy);
    m_idleHandles.push_back(easy);
}

std::shared_ptr<TransferLoop::Job> TransferLoop::runningJob(const Job* job) const
{
    for (const std::shared_ptr<Job>& running : m_running)
        if (running.get() == job)
            return running;
    return nullptr;
}

void TransferLoop::abortJob(const std::shared_ptr<Job>& job)
{
    if (!runningJob(job.get()))
        return; // ended before the order came; its outcome is on its way
    if (job->easy)
        curl_multi_remove_handle(m_multi, job->easy);
    FetchThreads::Outcome outcome;
    outcome.error = QNetworkReply::OperationCanceledError;
    outcome.errorString = QStringLiteral("Operation canceled");
    long status = 0;
    if (job->easy)
        curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &status);
    outcome.answered = status > 0;
    endWith(job, outcome);
}

void TransferLoop::collectEnded()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Job* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        const CURLcode result = message->data.result;
        if (const std::shared_ptr<Job> job = runningJob(raw))
            end(job, int(result));
    }
}

void TransferLoop::end(const std::shared_ptr<Job>& job, int curlResult)
{
    const auto result = CURLcode(curlResult);
    CURL* easy = job->easy;
    curl_multi_remove_handle(m_multi, easy);
    long status = 0;
    long version = 0;
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);

    if (result == CURLE_ABORTED_BY_CALLBACK && job->connectionUnclean) {
        qWarning() << "Not reusing a connection to" << job->host << "that held bytes past its last answer";
        job->connectionUnclean = false;
        job->freshConnection = true;
        job->releaseEasy();
        addToMulti(job);
        return;
    }
    if (result == CURLE_OK && (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1))
        noteHttp1Answer(easy);

    FetchThreads::Outcome outcome;
    outcome.answered = status > 0;
    const QString detail = QString::fromUtf8(job->errorText[0] ? job->errorText : curl_easy_strerror(result));
    // A refused chain matters only when the handshake failed for it: libcurl
    // may have gone on to another address of the host and got further there.
    const bool refusedCertificate = (result == CURLE_SSL_CONNECT_ERROR || result == CURLE_PEER_FAILED_VERIFICATION)
                                    && !job->verification->refusedErrors().isEmpty();
    switch (result) {
    case CURLE_OK:
        if (status >= 400) {
            outcome.error = errorOfStatus(status);
            outcome.errorString = QStringLiteral("Error transferring %1 - server replied: %2")
                                      .arg(QString::fromUtf8(job->url))
                                      .arg(status);
        }
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    // Qt names no proxy error for a proxy whose name does not resolve.
    case CURLE_COULDNT_RESOLVE_PROXY: outcome.error = QNetworkReply::HostNotFoundError; break;
    case CURLE_COULDNT_CONNECT:
        // A proxy that refuses the connection is no refusal by the server,
        // which the queue would take as final.
        outcome.error = osError == ECONNREFUSED && job->proxy.address.isEmpty() ? QNetworkReply::ConnectionRefusedError
                                                                                : QNetworkReply::UnknownNetworkError;
        break;
    case CURLE_OPERATION_TIMEDOUT: outcome.error = QNetworkReply::TimeoutError; break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: outcome.error = QNetworkReply::RemoteHostClosedError; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        outcome.error = !refusedCertificate && handshakeLostConnection(job->errorText, osError)
                            ? QNetworkReply::RemoteHostClosedError
                            : QNetworkReply::SslHandshakeFailedError;
        break;
    case CURLE_PROXY: outcome.error = QNetworkReply::UnknownProxyError; break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: outcome.error = QNetworkReply::ProtocolUnknownError; break;
    default: outcome.error = QNetworkReply::UnknownNetworkError; break;
    }
    if (result != CURLE_OK)
        outcome.errorString = detail;
    long connectStatus = 0;
    if (result != CURLE_OK && !job->proxy.address.isEmpty())
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    if (connectStatus >= 300) {
        // The proxy refused the tunnel; libcurl reads that as a failed
        // receive, which would look like a connection lost before any answer.
        const ProxyRefusal refusal = refusalOfConnectStatus(connectStatus, job->host);
        outcome.error = refusal.error;
        outcome.errorString = refusal.text;
    }

    if (refusedCertificate && !job->asked && job->start.decideSslErrors) {
        job->releaseEasy();
        askAboutCertificate(job);
        return;
    }
    if (outcome.error == QNetworkReply::NoError && job->start.bodyComplete)
        job->start.bodyComplete();
    endWith(job, outcome);
}

void TransferLoop::askAboutCertificate(const std::shared_ptr<Job>& job)
{
    // The owner answers from its own state, without asking anyone; the
    // other transfers of this thread go on meanwhile.
    job->asked = true;
    job->waitingForAnswer = true;
    const QList<QSslError> errors = job->verification->refusedErrors();
    const bool posted = job->start.channel->post([job, errors] {
        const bool ignore = job->start.decideSslErrors(errors);
        job->loop->order(ignore ? Command::Resume : Command::Refuse, job);
    });
    if (!posted) {
        FetchThreads::Outcome outcome;
        outcome.error = QNetworkReply::SslHandshakeFailedError;
        outcome.errorString = QStringLiteral("SSL handshake failed");
        endWith(job, outcome);
    }
}

void TransferLoop::endWith(const std::shared_ptr<Job>& job, const FetchThreads::Outcome& finished)
{
    job->releaseEasy();
    job->waitingForAnswer = false;
    m_running.erase(std::remove(m_running.begin(), m_running.end(), job), m_running.end());
    FetchThreads::Outcome outcome = finished;
    outcome.received = job->receivedBytes.load();
    --m_load;
    job->start.channel->post([done = job->start.finished, outcome] { done(outcome); });
}

void TransferLoop::endStalled()
{
    const qint64 now = m_now;
    std::vector<std::shared_ptr<Job>> stalled;
    for (const std::shared_ptr<Job>& job : m_running)
        if (job->easy && job->timeoutMs > 0 && now - job->lastActivityMs >= job->timeoutMs)
            stalled.push_back(job);
    for (const std::shared_ptr<Job>& job : stalled) {
        // Silent for the whole transfer timeout: the connection goes with it.
        long status = 0;
        curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(m_multi, job->easy);
        FetchThreads::Outcome outcome;
        outcome.error = QNetworkReply::OperationCanceledError;
        outcome.errorString = QStringLiteral("No data received for %1 ms from %2")
                                  .arg(job->timeoutMs)
                                  .arg(QString::fromUtf8(job->url));
        outcome.answered = status > 0;
        endWith(job, outcome);
    }
}

int TransferLoop::msUntilNextStall() const
{
    const qint64 now = m_now;
    qint64 wait = longestSleepMs;
    for (const std::shared_ptr<Job>& job : m_running)
        if (job->easy && job->timeoutMs > 0)
            wait = std::min(wait, job->lastActivityMs + job->timeoutMs - now);
    return int(std::max<qint64>(wait, 0));
}

X509_STORE* TransferLoop::rootsFor(const QList<QSslCertificate>& certificates)
{
    if (m_rootsMade && certificates == m_rootCertificates)
        return m_roots;
    if (m_roots)
        X509_STORE_free(m_roots); // connections that use it hold their own reference
    m_roots = sharedRootsFor(certificates);
    m_rootCertificates = certificates;
    m_rootsMade = true;
    return m_roots;
}
