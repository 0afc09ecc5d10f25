#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

// Carries every log message of the process to its sinks. The message handler
// emits from whatever thread logged; the sinks live on the main thread, so a
// worker thread's line reaches them as a queued call.
class Router : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    // channel is the message's category name.
    void log(const QDateTime& timestamp, int type, const QString& channel, const QString& msg);
};
