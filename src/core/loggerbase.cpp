/*
 * Folds runs of identical messages by comparing each new one with the last one written. Repeats
 * are only counted until a full batch or a different message makes a line due, and that line
 * carries the count.
 */
#include "loggerbase.h"

#include "logging.h"

void LoggerBase::onLog(const QDateTime& timestamp, int type, const QString& channel, const QString& msg)
{
    if (isRepeat(type, channel, msg)) {
        ++m_repeatCount;
        m_lastTimestamp = timestamp;
        // Of 251 identical messages the first is written with count 0, the 101st and 201st with
        // count 100, and 50 stay pending.
        if (m_repeatCount < kRepeatsPerLine)
            return;
    } else {
        // Has to run before the m_last fields are overwritten below, since the closing line is
        // built from them.
        writePendingRepeats();
    }

    const QString typeString = loggingGetTypeStringFromType(type);
    outputMessage(timestamp, typeString, channel, msg, m_repeatCount);

    m_hasLast = true;
    m_repeatCount = 0;
    m_lastTimestamp = timestamp;
    m_lastType = type;
    m_lastTypeString = typeString;
    m_lastMessage = msg;
    m_lastChannel = channel;
}

void LoggerBase::writePendingRepeats()
{
    if (m_repeatCount <= 0)
        return;
    outputMessage(m_lastTimestamp, m_lastTypeString, m_lastChannel, m_lastMessage, m_repeatCount);
    m_repeatCount = 0;
}

bool LoggerBase::isRepeat(int type, const QString& channel, const QString& msg) const
{
    // Without m_hasLast an empty first message would count as a repeat of
    // the empty memory and never be written.
    return m_hasLast && type == m_lastType && msg == m_lastMessage && channel == m_lastChannel;
}
