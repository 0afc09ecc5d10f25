#include "exceptionlogger.h"

#include <QDateTime>
#include <QMutex>
#include <QtDebug>

namespace {

QMutex reportSenderMutex;
ExceptionLogger::Sender installedReportSender;

void sendThroughInstalledSender(const QString& type, const QString& message, const QString& function,
                                const QString& file, int line)
{
    ExceptionLogger::Sender sender;
    {
        QMutexLocker lock(&reportSenderMutex);
        sender = installedReportSender;
    }
    if (sender)
        sender(type, message, function, file, line);
}

} // namespace

void ExceptionLogger::setReportSender(Sender sender)
{
    QMutexLocker lock(&reportSenderMutex);
    installedReportSender = std::move(sender);
}

ExceptionLogger* ExceptionLogger::instance()
{
    static ExceptionLogger logger;
    return &logger;
}

ExceptionLogger::ExceptionLogger(QObject* parent, Clock clock, Sender sender)
    : QObject(parent)
    , m_clock(clock ? std::move(clock) : Clock(&QDateTime::currentMSecsSinceEpoch))
    , m_sender(sender ? std::move(sender) : Sender(&sendThroughInstalledSender))
{
}

bool ExceptionLogger::shouldThisBeSentToSentry()
{
    const qint64 now = m_clock();
    qint64 last = m_lastSentMsecs.load();
    // Test and stamp in one step: of reports racing in from several threads
    // exactly one opens the window.
    do {
        if (last >= 0 && now - last <= throttleMsecs)
            return false;
    } while (!m_lastSentMsecs.compare_exchange_weak(last, now));
    return true;
}

void ExceptionLogger::logException(const QString& type, const QString& message, const QString& function,
                                   const QString& file, int line)
{
    qDebug().noquote() << "ExceptionLogger::logException" << type << message;
    if (!shouldThisBeSentToSentry()) {
        qDebug() << "Exception throttled";
        return;
    }
    qCritical().noquote() << type << file << "in" << function << ":" << message;
    m_sender(type, message, function, file, line);
}
