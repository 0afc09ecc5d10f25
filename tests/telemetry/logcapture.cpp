/*
 * Records Qt log messages in the capture that s_current points to, then forwards them to the
 * handler installed before. The static mutex covers both the pointer and the lines.
 */
#include "logcapture.h"

QMutex LogCapture::s_mutex;
LogCapture* LogCapture::s_current = nullptr;

LogCapture::LogCapture()
{
    QMutexLocker lock(&s_mutex);
    s_current = this;
    m_previous = qInstallMessageHandler(handle);
}

LogCapture::~LogCapture()
{
    // The lock makes a handler running in another thread finish its append before the capture goes
    // away.
    QMutexLocker lock(&s_mutex);
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&s_mutex);
        if (s_current) {
            s_current->m_lines.append({type, text});
            previous = s_current->m_previous;
        }
    }
    // Stays null when no capture exists; the message is then not forwarded.
    if (previous)
        previous(type, context, text);
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&s_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString& part) const
{
    // Loops over a copy, so messages arriving meanwhile are not searched.
    for (const Line& line : lines()) {
        if (line.text.contains(part))
            return true;
    }
    return false;
}

QStringList LogCapture::linesStartingWith(const QString& prefix) const
{
    QStringList found;
    for (const Line& line : lines()) {
        if (line.text.startsWith(prefix))
            found << line.text;
    }
    return found;
}
