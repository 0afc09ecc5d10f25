#pragma once

#include <QElapsedTimer>
#include <QString>

// Logs how long a scope took and on which thread it ran.
class ScopedTimer
{
public:
    explicit ScopedTimer(const QString& name);
    ~ScopedTimer();

    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    QString m_name;
    QElapsedTimer m_timer;
};
