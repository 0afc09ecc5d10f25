#pragma once

#include <QElapsedTimer>

// Wall time of one benchmarked operation and the processor time the calling
// thread (the main thread, where the launcher's event loop runs) spent in it.
class BenchClock
{
public:
    BenchClock();
    double wallSeconds() const;
    double threadCpuSeconds() const;

private:
    QElapsedTimer m_wall;
    double m_threadCpuAtStart;
};
