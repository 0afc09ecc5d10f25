/*
 * Builds and posts the form of a single page-view hit, and makes the session id that goes into it.
 * The instance is created on first use under a lock and deleted by a Qt post routine when the
 * application object goes. Sending is asynchronous: the post returns at once, and the network
 * manager's finished signal later brings the reply to checkReply, which logs the outcome and has
 * no retry.
 */
#include "googleanalyticseventlogger.h"

#include "productsettings.h"
#include "telemetryinputs.h"
#include "tlstrust.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrl>
#include <QtDebug>

namespace {

// When no data moves for 30 seconds Qt aborts the request; it still ends in checkReply, as an
// error.
constexpr int transferTimeoutMs = 30000;

} // namespace

GoogleAnalyticsEventLogger* GoogleAnalyticsEventLogger::s_instance = nullptr;

GoogleAnalyticsEventLogger* GoogleAnalyticsEventLogger::instance()
{
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    if (!s_instance) {
        s_instance = new GoogleAnalyticsEventLogger;
        // Registered only when an instance is made. Qt runs the routine while the application
        // object is being destroyed.
        qAddPostRoutine(endInstance);
    }
    return s_instance;
}

void GoogleAnalyticsEventLogger::endInstance()
{
    delete s_instance;
    // Without the reset, a later instance() would return a dangling pointer.
    s_instance = nullptr;
}

GoogleAnalyticsEventLogger::GoogleAnalyticsEventLogger(QObject* parent)
    : QObject(parent)
{
    // The time makes every run's id new, also on the same machine.
    const QByteArray seed = TelemetryInputs::current().operatingSystemUuid.toUtf8()
        + QString::number(QDateTime::currentMSecsSinceEpoch()).toLocal8Bit();
    m_sessionId = QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex());
}

QUrlQuery GoogleAnalyticsEventLogger::systemInformationForm(qint64 nowMsecs) const
{
    const TelemetryInputs::Values inputs = TelemetryInputs::current();
    // The order is part of the format: the entry at index i becomes field "cd" plus 3 + i, so
    // these seven fill cd3 to cd9. An eighth entry would collide with cd10, which carries all of
    // them joined by "|".
    const QStringList details{
        inputs.operatingSystemName,  QSysInfo::productVersion(), QSysInfo::prettyProductName(),
        QSysInfo::kernelVersion(),   inputs.bitnessText,         QSysInfo::currentCpuArchitecture(),
        inputs.operatingSystemUuid,
    };

    QUrlQuery form;
    form.addQueryItem(QStringLiteral("v"), QStringLiteral("1"));
    form.addQueryItem(QStringLiteral("t"), QStringLiteral("pageview"));
    form.addQueryItem(QStringLiteral("tid"), ProductSettings::instance().analyticsPropertyId());
    // The client id stays the same from run to run on one machine; the session id in cd15 tells
    // the runs apart.
    form.addQueryItem(QStringLiteral("cid"), inputs.operatingSystemUuid);
    form.addQueryItem(QStringLiteral("dp"), QStringLiteral("launcher-startup"));
    form.addQueryItem(QStringLiteral("dt"), QStringLiteral("Vyr Online Launcher"));
    for (int i = 0; i < details.size(); ++i)
        form.addQueryItem(QStringLiteral("cd%1").arg(3 + i), details.at(i));
    form.addQueryItem(QStringLiteral("cd10"), details.join(QLatin1Char('|')));
    form.addQueryItem(QStringLiteral("cd14"), QString::number(nowMsecs));
    form.addQueryItem(QStringLiteral("cd15"), m_sessionId);
    return form;
}

void GoogleAnalyticsEventLogger::sendSystemInformation()
{
    // As a child of this object the manager goes with it in endInstance.
    m_networkAccessManager = new QNetworkAccessManager(this);
    connect(m_networkAccessManager, &QNetworkAccessManager::finished, this, &GoogleAnalyticsEventLogger::checkReply);

    const QUrlQuery form = systemInformationForm(QDateTime::currentMSecsSinceEpoch());
    // Full encoding leaves ASCII only, so the conversion to the local code page loses nothing.
    const QByteArray body = form.toString(QUrl::FullyEncoded).toLocal8Bit();

    const ProductSettings& product = ProductSettings::instance();
    QNetworkRequest request(QUrl(product.analyticsEndpoint()));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(transferTimeoutMs);
    request.setSslConfiguration(TlsTrust::configuration());
    m_networkAccessManager->post(request, body);
}

void GoogleAnalyticsEventLogger::checkReply(QNetworkReply* reply)
{
    // The reply belongs to the receiver, and must not be deleted directly inside the slot that its
    // manager's signal called.
    reply->deleteLater();
    // Without an HTTP answer, such as after a failed connection, the attribute is invalid: the
    // text stays empty and toInt() gives 0, which counts as a failure below.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QString statusText = status.isValid() ? QString::number(status.toInt()) : QString();
    qDebug().noquote() << QStringLiteral("GA StatusCode: ") + statusText;
    // Both tests are needed: a 204 answer carries no network error, yet is reported here because
    // it is not 200.
    if (reply->error() != QNetworkReply::NoError || status.toInt() != 200)
        qWarning().noquote() << QStringLiteral("Sending data to GA failed. StatusCode: ") + statusText
                + QStringLiteral(" Error: ") + reply->errorString();
}
