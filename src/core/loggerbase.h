#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

// Base of the loggers that fold runs of identical messages: the first message
// of a run is written, then one line per hundred repeats, then one line with
// the repeats left when a different message ends the run.
class LoggerBase : public QObject
{
    Q_OBJECT

public:
    static constexpr int kRepeatsPerLine = 100;

    using QObject::QObject;

public slots:
    void onLog(const QDateTime& timestamp, int type, const QString& channel, const QString& msg);

protected:
    virtual void outputMessage(const QDateTime& timestamp, const QString& typeString, const QString& channel,
                               const QString& msg, int repeatCount) = 0;

    // Writes the repeats that no different message has closed yet; a logger
    // calls it before it closes its output, so the last lines are not lost.
    void writePendingRepeats();

private:
    bool isRepeat(int type, const QString& channel, const QString& msg) const;

    bool m_hasLast = false;
    QDateTime m_lastTimestamp;
    int m_lastType = 0;
    QString m_lastTypeString;
    QString m_lastMessage;
    QString m_lastChannel;
    int m_repeatCount = 0;
};
