#include "transport.h"

#include "envelopestore.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <algorithm>

namespace crashreport {

namespace {

// Our envelopes are a few kilobytes; anything far larger in the folder is not
// one of ours and is not sent.
constexpr qint64 largestEnvelope = 4 * 1024 * 1024;

} // namespace

Transport::Transport(const Settings& settings, EnvelopeStore* store, const ClientLog& log)
    : m_settings(settings)
    , m_store(store)
    , m_log(log)
{
    m_thread.setObjectName(QStringLiteral("crashreport-transport"));
    m_clock.start();
}

Transport::~Transport()
{
    stop();
}

QSslConfiguration Transport::sslConfiguration(const QList<QSslCertificate>& extraCaCertificates)
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!extraCaCertificates.isEmpty()) {
        // Setting a CA list stops Qt from loading the system's roots on
        // demand (the default list is empty until then), so keep them.
        QList<QSslCertificate> roots = ssl.caCertificates();
        if (roots.isEmpty())
            roots = QSslConfiguration::systemCaCertificates();
        ssl.setCaCertificates(roots + extraCaCertificates);
    }
    return ssl;
}

QByteArray Transport::authHeader() const
{
    return "Sentry sentry_version=7, sentry_key=" + m_settings.dsn.publicKey().toLatin1()
        + ", sentry_client=" + m_settings.userAgent.toLatin1();
}

void Transport::start()
{
    QMutexLocker lock(&m_mutex);
    if (m_running)
        return;
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    // What lives on the thread ends on it, as the thread finishes: whoever
    // stops the transport, and whether or not the application object still
    // delivers posted calls (once it has gone, none arrives).
    QObject::connect(&m_thread, &QThread::finished, [this] { endOnOwnThread(); });
    m_thread.start();
    m_running = true;
}

void Transport::enqueue(const QString& path)
{
    // Posting under the lock keeps stop() from deleting the context between
    // the check and the post; posting never waits for the sending thread.
    QMutexLocker lock(&m_mutex);
    if (!m_running || m_queue.contains(path))
        return;
    m_queue << path;
    QMetaObject::invokeMethod(m_context, [this] { pump(); }, Qt::QueuedConnection);
}

bool Transport::flush(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    const qint64 silenceLimit = m_settings.silenceLimitMs;
    QMutexLocker lock(&m_mutex);
    while (m_running && (m_busy || !m_queue.isEmpty())) {
        if (deadline.hasExpired())
            return false;
        QDeadlineTimer until = deadline;
        if (m_busy) {
            const qint64 silentFor = silentForLocked();
            if (silentFor >= silenceLimit)
                return false;
            until = std::min(deadline, QDeadlineTimer(silenceLimit - silentFor));
        }
        m_idle.wait(&m_mutex, until);
    }
    return m_queue.isEmpty() && !m_busy;
}

qint64 Transport::silentForLocked() const
{
    return m_clock.elapsed() - m_lastHeardAt;
}

void Transport::heardFromService()
{
    QMutexLocker lock(&m_mutex);
    m_lastHeardAt = m_clock.elapsed();
}

void Transport::stop()
{
    {
        QMutexLocker lock(&m_mutex);
        if (!m_running)
            return;
        m_running = false;
        m_queue.clear();
    }
    m_thread.quit();
    m_thread.wait();
    QMutexLocker lock(&m_mutex);
    m_busy = false;
    m_idle.wakeAll();
}

void Transport::endOnOwnThread()
{
    // An envelope still being sent stays on disk for the next start.
    if (m_current)
        m_current->abort();
    delete m_manager;
    m_manager = nullptr;
    delete m_context;
    m_context = nullptr;
}

void Transport::pump()
{
    QString path;
    {
        QMutexLocker lock(&m_mutex);
        if (m_busy)
            return;
        if (m_queue.isEmpty() || !m_running) {
            m_idle.wakeAll();
            return;
        }
        path = m_queue.takeFirst();
        m_busy = true;
        m_lastHeardAt = m_clock.elapsed();
    }
    send(path);
}

void Transport::send(const QString& path)
{
    QFile file(path);
    QByteArray body;
    if (file.open(QIODevice::ReadOnly) && file.size() <= largestEnvelope)
        body = file.readAll();
    if (body.isEmpty()) {
        m_log.write(Level::Warning, "skipping unreadable envelope %s", qUtf8Printable(path));
        {
            QMutexLocker lock(&m_mutex);
            m_busy = false;
        }
        pump();
        return;
    }

    if (!m_manager)
        m_manager = new QNetworkAccessManager;
    QNetworkRequest request(m_settings.dsn.envelopeUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-sentry-envelope"));
    request.setHeader(QNetworkRequest::UserAgentHeader, m_settings.userAgent);
    request.setRawHeader("X-Sentry-Auth", authHeader());
    request.setTransferTimeout(m_settings.transferTimeoutMs);
    request.setSslConfiguration(sslConfiguration(m_settings.caCertificates));

    m_log.write(Level::Debug, "sending envelope %s", qUtf8Printable(path));
    QNetworkReply* reply = m_manager->post(request, body);
    m_current = reply;
    QObject::connect(reply, &QNetworkReply::finished, m_context, [this, reply, path] { finished(reply, path); });
    // Any of these says the service is there and working on it.
    QObject::connect(reply, &QNetworkReply::encrypted, m_context, [this] { heardFromService(); });
    QObject::connect(reply, &QNetworkReply::uploadProgress, m_context, [this] { heardFromService(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, m_context, [this] { heardFromService(); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, m_context, [this] { heardFromService(); });
}

void Transport::finished(QNetworkReply* reply, const QString& path)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300) {
        m_store->remove(path);
        m_log.write(Level::Debug, "envelope accepted with status %d", status);
    } else {
        m_log.write(Level::Warning, "envelope not accepted (status %d, %s); it waits for the next start", status,
                    qUtf8Printable(reply->errorString()));
    }
    reply->deleteLater();
    m_current = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        m_busy = false;
    }
    pump();
}

} // namespace crashreport
