/*
 * Replaces Qt's message handler while a LogCapture lives and keeps the message texts in one list,
 * which the query methods copy and search. The list belongs to the process, not to the object,
 * since a handler is a plain function.
 */
#include "logcapture.h"

#include <QMutex>

namespace {

QMutex captureMutex;
QStringList captured;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    QMutexLocker lock(&captureMutex);
    captured.append(message);
}

} // namespace

LogCapture::LogCapture()
{
    {
        // Emptied before the handler goes in, so no message of this capture is lost.
        QMutexLocker lock(&captureMutex);
        captured.clear();
    }
    m_previous = qInstallMessageHandler(captureMessage);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
}

QStringList LogCapture::messages() const
{
    QMutexLocker lock(&captureMutex);
    return captured;
}

int LogCapture::count(const QString& text) const
{
    int found = 0;
    for (const QString& message : messages())
        found += message.contains(text) ? 1 : 0;
    return found;
}

QStringList LogCapture::errorReportKinds() const
{
    const QString prefix = QStringLiteral("ExceptionLogger::logException ");
    QStringList kinds;
    for (const QString& message : messages()) {
        // "ExceptionLogger::logException CopyFailed x" gives "CopyFailed": the first word after
        // the prefix.
        if (message.startsWith(prefix))
            kinds.append(message.mid(prefix.size()).section(QLatin1Char(' '), 0, 0));
    }
    return kinds;
}
