/*
 * Collects Qt log messages through a static handler that finds the living capture in s_current.
 * One mutex guards that pointer and the lines, so threads may log while a test reads.
 */
#include "leveledlogcapture.h"

QMutex LeveledLogCapture::s_mutex;
LeveledLogCapture* LeveledLogCapture::s_current = nullptr;

LeveledLogCapture::LeveledLogCapture()
{
    QMutexLocker lock(&s_mutex);
    // Set before the handler is installed, so its first message already finds a capture.
    s_current = this;
    m_previous = qInstallMessageHandler(handle);
}

LeveledLogCapture::~LeveledLogCapture()
{
    QMutexLocker lock(&s_mutex);
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
}

void LeveledLogCapture::handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&s_mutex);
        if (s_current) {
            s_current->m_lines.append({type, text});
            previous = s_current->m_previous;
        }
    }
    // Called after the lock is released, so a slow earlier handler doesn't hold up other threads
    // or readers.
    if (previous)
        previous(type, context, text);
}

QList<LeveledLogCapture::Line> LeveledLogCapture::lines() const
{
    QMutexLocker lock(&s_mutex);
    // Returns a copy, so callers can loop without the lock.
    return m_lines;
}

bool LeveledLogCapture::contains(const QString& part) const
{
    for (const Line& line : lines()) {
        if (line.text.contains(part))
            return true;
    }
    return false;
}

QStringList LeveledLogCapture::linesStartingWith(const QString& prefix) const
{
    QStringList found;
    for (const Line& line : lines()) {
        if (line.text.startsWith(prefix))
            found << line.text;
    }
    return found;
}
