#pragma once

#include "clientlog.h"
#include "dsn.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

class QNetworkAccessManager;
class QNetworkReply;

namespace crashreport {

class EnvelopeStore;

// Sends envelope files, one at a time and oldest first, on a thread of its
// own so that capturing never waits for the network. A file is removed only
// after a 2xx answer; any other outcome leaves it for the next start, which
// keeps a service that is down from being hammered in a loop.
class Transport
{
public:
    struct Settings {
        Dsn dsn;
        QList<QSslCertificate> caCertificates;
        int transferTimeoutMs = 30000;
        QString userAgent;
        // A flush stops waiting for a service that has answered nothing for
        // the envelope being sent for this long: it will not answer in time.
        int silenceLimitMs = 2000;
    };

    Transport(const Settings& settings, EnvelopeStore* store, const ClientLog& log);
    ~Transport();

    void start();
    // Callable from any thread; ignored once stopped.
    void enqueue(const QString& path);
    // Waits until nothing is queued or being sent, or the time is up, or the
    // service has been silent for silenceLimitMs.
    bool flush(int timeoutMs);
    // Aborts what is still being sent (its file stays) and ends the thread;
    // the network manager ends on that thread before it is gone. Also after
    // the application object has gone.
    void stop();

    QByteArray authHeader() const;
    // Verifies the peer against the system's roots plus the extra ones.
    static QSslConfiguration sslConfiguration(const QList<QSslCertificate>& extraCaCertificates);

private:
    void pump();
    void send(const QString& path);
    void finished(QNetworkReply* reply, const QString& path);
    void endOnOwnThread();
    void heardFromService();
    qint64 silentForLocked() const;

    Settings m_settings;
    EnvelopeStore* m_store;
    ClientLog m_log;

    QThread m_thread;
    QObject* m_context = nullptr;
    QNetworkAccessManager* m_manager = nullptr;
    QNetworkReply* m_current = nullptr;

    QMutex m_mutex;
    QWaitCondition m_idle;
    QElapsedTimer m_clock;
    qint64 m_lastHeardAt = 0; // on m_clock: the send's start or the service's last sign of life
    QStringList m_queue;
    bool m_busy = false;
    bool m_running = false;
};

} // namespace crashreport
