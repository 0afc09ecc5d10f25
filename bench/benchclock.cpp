/*
 * Times an operation by its elapsed wall time and by the growth in the calling thread's user and
 * system time.
 */
#include "benchclock.h"

#include <sys/resource.h>

namespace {

double threadCpuNow()
{
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0.0;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

BenchClock::BenchClock() : m_threadCpuAtStart(threadCpuNow())
{
    m_wall.start();
}

double BenchClock::wallSeconds() const
{
    return double(m_wall.nsecsElapsed()) / 1e9;
}

// Call this on the thread that built the clock: RUSAGE_THREAD covers only the caller.
double BenchClock::threadCpuSeconds() const
{
    return threadCpuNow() - m_threadCpuAtStart;
}
