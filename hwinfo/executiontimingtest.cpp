#include "executiontimingtest.h"

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace hwinfo {

namespace {

constexpr int kPasses = 1024;
constexpr int kSlowPassesForVerdict = kPasses / 2 + 1;
// A pass is slow when its two readings lie more than this many ticks apart.
constexpr std::uint64_t kFastGapLimit = 100;

inline std::uint32_t ReadCounterLow()
{
#if defined(__x86_64__) || defined(__i386__)
    return static_cast<std::uint32_t>(__rdtsc());
#else
    return 0;
#endif
}

// Both readings are widened before the subtraction, so a pair that straddles
// the wrap of the low 32 bits gives a huge gap and counts as slow.
template <typename ReadCounter>
inline std::uint64_t ReadingGap(ReadCounter& read)
{
    const std::uint64_t first = read();
    const std::uint64_t second = read();
    return second - first;
}

// Kept free of calls and allocations between the two readings (the native
// counter is inlined): anything there would be measured too.
template <typename ReadCounter>
int CountSlowPasses(ReadCounter& read)
{
    int slow = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        if (ReadingGap(read) > kFastGapLimit)
            ++slow;
    }
    return slow;
}

} // namespace

ExecutionTimingTest::ExecutionTimingTest(Counter counter)
    : counter_(std::move(counter))
{
}

bool ExecutionTimingTest::Verdict()
{
    std::call_once(measured_, [this] { slow_ = Measure(); });
    return slow_;
}

ExecutionTimingTest& ExecutionTimingTest::ProcessWide()
{
    static ExecutionTimingTest test;
    return test;
}

bool ExecutionTimingTest::Measure() const
{
    int slow = 0;
    if (counter_) {
        slow = CountSlowPasses(counter_);
    } else {
        auto native = [] { return ReadCounterLow(); };
        slow = CountSlowPasses(native);
    }
    return slow >= kSlowPassesForVerdict;
}

std::uint64_t CounterReadingGap()
{
    auto native = [] { return ReadCounterLow(); };
    return ReadingGap(native);
}

} // namespace hwinfo
