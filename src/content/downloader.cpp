#include "downloader.h"

#include "diagnostics.h"
#include "livecounts.h"
#include "loggableurl.h"
#include "tlstrust.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QtDebug>

#include <atomic>

namespace {

QNetworkAccessManager* s_manager = nullptr;
std::atomic<int> s_transferTimeoutMs{60000};

// The manager carries its transfers and keeps its connections open on a
// thread of its own, which must not run on while the process's statics go.
void endManager()
{
    delete s_manager;
    s_manager = nullptr;
}

} // namespace

Downloader::Downloader(const QUrl& url, QObject* parent) : Task(parent), m_url(url)
{
    ++s_Downloader_alive;
    if (!s_manager) {
        // One manager for every downloader of the run, until the application
        // ends.
        s_manager = new QNetworkAccessManager;
        qAddPostRoutine(endManager);
    } else {
        // The bearer layer may declare the network gone; the requests then
        // fail without trying. They should try.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        if (s_manager->networkAccessible() != QNetworkAccessManager::Accessible)
            s_manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
        QT_WARNING_POP
    }
}

Downloader::~Downloader()
{
    --s_Downloader_alive;
    if (m_reply) {
        // The owner gave up on the transfer.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

QNetworkAccessManager* Downloader::getManager()
{
    return s_manager;
}

void Downloader::setTransferTimeout(int milliseconds)
{
    s_transferTimeoutMs = milliseconds;
}

int Downloader::transferTimeout()
{
    return s_transferTimeoutMs;
}

void Downloader::go()
{
    if (m_reply || hasFinished()) {
        qWarning() << "Downloader for" << loggableUrl(m_url) << "started twice";
        return;
    }
    issueRequest();
}

void Downloader::issueRequest(const QList<QSslError>& expectedSslErrors)
{
    QNetworkRequest request(m_url);
    request.setOriginatingObject(this);
    request.setSslConfiguration(TlsTrust::configuration());
    // A body that stops arriving must end the task, not hold the task queue.
    request.setTransferTimeout(s_transferTimeoutMs);
    QNetworkReply* reply = s_manager->get(request);
    if (!expectedSslErrors.isEmpty())
        reply->ignoreSslErrors(expectedSslErrors);
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { getFinished(reply); });
    connect(reply, &QNetworkReply::downloadProgress, this, &Downloader::onDownloadProgress);
    connect(
        reply, &QNetworkReply::sslErrors, this,
        [this, reply](const QList<QSslError>& errors) { onSslErrors(reply, errors); }, Qt::DirectConnection);
}

void Downloader::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    float fraction = 0.0f;
    if (bytesTotal > 0)
        fraction = float(bytesReceived) / float(bytesTotal);
    else if (m_expectedSize > 0)
        fraction = float(bytesReceived) / float(m_expectedSize);
    emit progressUpdate(fraction, m_progressMessage);
}

int Downloader::errorCodeFor(QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        qDebug() << "Unknown Error";
        return 1;
    }
    switch (status.toInt()) {
    case 401:
        qDebug() << "Content Access Denied Error";
        return 9;
    case 404:
        qDebug() << "Content Not Found Error";
        return 2;
    default:
        qDebug() << "Unknown Error: " << status.toInt();
        return 1;
    }
}

void Downloader::getFinished(QNetworkReply* reply)
{
    if (reply->request().originatingObject() != this)
        return;
    reply->deleteLater();
    m_reply = nullptr;

    if (reply->error() == QNetworkReply::NoError) {
        m_contents = reply->readAll();
        qDebug() << "Successfully downloaded" << loggableUrl(m_url);
        finish(0);
        return;
    }

    const int code = errorCodeFor(reply);
    m_contents.clear();
    QString text = withoutSecrets(reply->errorString(), m_url);
    if (!m_questionedSslErrors.isEmpty() && !m_askedUser
        && reply->error() == QNetworkReply::SslHandshakeFailedError) {
        // Ask now, on a turn of the event loop of its own, outside every
        // handler of the reply.
        m_handshakeErrorText = text;
        QTimer::singleShot(0, this, &Downloader::askAboutCertificate);
        return;
    }
    if (reply->error() == QNetworkReply::OperationCanceledError)
        text = tr("No data received for %1 s from %2").arg(s_transferTimeoutMs / 1000.0).arg(loggableUrl(m_url));
    qWarning() << "Downloader for" << loggableUrl(m_url) << "failed:" << text;
    if (reply->error() == QNetworkReply::SslHandshakeFailedError)
        logHandshakeFailure(reply);
    finish(code, text);
}

void Downloader::logHandshakeFailure(QNetworkReply* reply) const
{
    qWarning().noquote() << QString::fromLatin1(reply->sslConfiguration().peerCertificate().toPem());
    const QString host = m_url.host();
    QStringList addresses;
    for (const QHostAddress& address : QHostInfo::fromName(host).addresses())
        addresses.append(address.toString());
    qWarning() << "DNS lookup for" << host << "returns" << addresses;
}

void Downloader::onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    qWarning() << "Downloader for" << loggableUrl(m_url) << "got ssl errors:" << errors;
    if (errors.isEmpty())
        return;
    if (m_askedUser && errors == m_questionedSslErrors)
        return; // the user let exactly these pass; the request expects them
    // A question to the user runs a modal box's event loop, in which the
    // network layer could delete this very reply while its handler (this
    // one) still runs. So the question waits until the reply has failed.
    if (Diagnostics::certificateErrorsNeedQuestion(errors, loggableUrl(m_url))) {
        if (m_askedUser)
            qWarning() << "Downloader for" << loggableUrl(m_url) << "met other certificate errors than the user accepted";
        else
            m_questionedSslErrors = errors;
        return;
    }
    if (Diagnostics::shouldIgnoreCertificateErrors(errors, loggableUrl(m_url)))
        reply->ignoreSslErrors();
}

void Downloader::askAboutCertificate()
{
    if (Diagnostics::certificateQuestionOpen()) {
        // Its answer may well be the one this download needs.
        Diagnostics::whenNoCertificateQuestion(this, [this] { askAboutCertificate(); });
        return;
    }
    const QPointer<Downloader> self(this);
    m_askedUser = true;
    const bool ignore = Diagnostics::shouldIgnoreCertificateErrors(m_questionedSslErrors, loggableUrl(m_url));
    if (!self)
        return; // the owner deleted the download while the user was asked
    if (ignore) {
        issueRequest(m_questionedSslErrors);
        return;
    }
    qWarning() << "Downloader for" << loggableUrl(m_url) << "failed:" << m_handshakeErrorText;
    finish(1, m_handshakeErrorText);
}
