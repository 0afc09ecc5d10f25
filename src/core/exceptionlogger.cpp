/*
 * Logs each report and passes on at most one per throttle window. logException stamps the window
 * through openWindow before it calls the sender, so rival reports are held back while the sender
 * runs, and restores the earlier stamp when the sender returns false. The window is one atomic;
 * the process-wide sender sits behind a mutex.
 */
#include "exceptionlogger.h"

#include <QDateTime>
#include <QMutex>
#include <QtDebug>

namespace {

QMutex reportSenderMutex;
ExceptionLogger::Sender installedReportSender;

bool sendThroughInstalledSender(const QString& type, const QString& message, const QString& function,
                                const QString& file, int line)
{
    ExceptionLogger::Sender sender;
    {
        // Copied under the lock but called after it is released: a slow sender then blocks no
        // setReportSender call, and one that calls setReportSender itself cannot deadlock.
        QMutexLocker lock(&reportSenderMutex);
        sender = installedReportSender;
    }
    return sender && sender(type, message, function, file, line);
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
    return openWindow(m_clock()).opened;
}

ExceptionLogger::Window ExceptionLogger::openWindow(qint64 now)
{
    qint64 last = m_lastSentMsecs.load();
    // Test and stamp in one step: of reports racing in from several threads
    // exactly one opens the window.
    do {
        // A negative stamp means no window yet. With last = 1000, a report at 61000 is still held
        // back and one at 61001 goes. A failed exchange reloads last, so the test repeats against
        // the newer stamp.
        if (last >= 0 && now - last <= throttleMsecs)
            return {false, now, last};
    } while (!m_lastSentMsecs.compare_exchange_weak(last, now));
    return {true, now, last};
}

void ExceptionLogger::logException(const QString& type, const QString& message, const QString& function,
                                   const QString& file, int line)
{
    qDebug().noquote() << "ExceptionLogger::logException" << type << message;
    Window window = openWindow(m_clock());
    if (!window.opened) {
        qDebug() << "Exception throttled";
        return;
    }
    qCritical().noquote() << type << file << "in" << function << ":" << message;
    if (m_sender(type, message, function, file, line))
        return;
    // Not sent: the next report may go. Only if no other report opened a
    // window since.
    m_lastSentMsecs.compare_exchange_strong(window.openedAt, window.previous);
}
