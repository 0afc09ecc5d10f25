/*
 * Installs a static function as Qt's message handler and routes each text to the innermost living
 * recorder. Recorders nest through m_outer and m_previous, so they must be destroyed in reverse
 * order of their making.
 */
#include "recordedmessages.h"

#include <QMutex>

namespace {

// Messages may come from any thread.
QMutex mutex;
RecordedMessages* current = nullptr;

} // namespace

RecordedMessages::RecordedMessages()
{
    QMutexLocker lock(&mutex);
    m_outer = current;
    current = this;
    m_previous = qInstallMessageHandler(&RecordedMessages::handler);
}

RecordedMessages::~RecordedMessages()
{
    QMutexLocker lock(&mutex);
    qInstallMessageHandler(m_previous);
    current = m_outer;
}

QList<RecordedMessages::Message> RecordedMessages::messages() const
{
    QMutexLocker lock(&mutex);
    return m_messages;
}

void RecordedMessages::clear()
{
    QMutexLocker lock(&mutex);
    m_messages.clear();
}

int RecordedMessages::count(const QString& part) const
{
    QMutexLocker lock(&mutex);
    int found = 0;
    for (const Message& message : m_messages)
        found += message.text.contains(part) ? 1 : 0;
    return found;
}

QString RecordedMessages::joined() const
{
    QMutexLocker lock(&mutex);
    QString text;
    for (const Message& message : m_messages)
        text += message.text + QLatin1Char('\n');
    return text;
}

void RecordedMessages::handler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    QMutexLocker lock(&mutex);
    // A thread can enter just as the last recorder is being destroyed and get the lock after it;
    // current is null then and the message is dropped.
    if (current)
        current->m_messages.append({type, text});
}
