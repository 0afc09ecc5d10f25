#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace hwinfo {

// Times back-to-back readings of the time-stamp counter: under a hypervisor
// that traps them, most pairs lie far apart. The verdict is measured once and
// kept, so that every answer within a process agrees with the first.
class ExecutionTimingTest
{
public:
    // Low 32 bits of one counter reading.
    using Counter = std::function<std::uint32_t()>;

    // Measures the processor's time-stamp counter.
    ExecutionTimingTest() = default;
    // Measures the given counter instead; for tests.
    explicit ExecutionTimingTest(Counter counter);

    ExecutionTimingTest(const ExecutionTimingTest&) = delete;
    ExecutionTimingTest& operator=(const ExecutionTimingTest&) = delete;

    // True when more than half of the passes were slow. The first call
    // measures, also when several threads make it at once; the others wait
    // for that measurement and answer from it.
    bool Verdict();

    // The instance whose verdict the whole process shares.
    static ExecutionTimingTest& ProcessWide();

private:
    bool Measure() const;

    Counter counter_;
    std::once_flag measured_;
    bool slow_ = false;
};

// The difference of two back-to-back time-stamp counter readings, low 32 bits
// of each.
std::uint64_t CounterReadingGap();

} // namespace hwinfo
