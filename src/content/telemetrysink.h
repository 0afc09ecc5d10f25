#pragma once

#include <QMutex>

#include <utility>

// One replaceable receiver of a content telemetry event. Start-up installs
// the recorder while pool threads may already report, so the function is
// swapped and read under a lock, and called on a copy outside it.
template <typename Function>
class TelemetrySink
{
public:
    void set(Function function)
    {
        QMutexLocker lock(&m_mutex);
        m_function = std::move(function);
    }

    Function get() const
    {
        QMutexLocker lock(&m_mutex);
        return m_function;
    }

private:
    mutable QMutex m_mutex;
    Function m_function;
};
