/*
 * Tests the virtual machine detection without depending on the machine underneath: CPUID answers
 * come from a filled-in table and tick counter readings from a prepared list. Each timing case
 * builds the list, wraps it in a counter, hands that counter to a timing test and then asks for a
 * verdict. The count of readings taken shows whether a measurement ran in full and ran just once.
 * The last test alone asks the real processor, so it checks only that the answers agree with each
 * other.
 */
#include "vmprobe.h"

#include "cpuidtable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kHypervisorBit = 1u << 31;
constexpr int kPasses = 1024;

// A hypervisor vendor leaf in EBX, ECX, EDX order.
CpuidTable Hypervisor(bool bit, const std::string& name)
{
    std::string text = name;
    // Three registers of four bytes hold the name, so a shorter one is filled up with NULs:
    // "KVMKVMKVM" gets three, which the name read back must not contain.
    text.resize(12, '\0');
    CpuidTable cpu;
    cpu.Vendor("GenuineIntel", 0xD);
    cpu.Set(1, {0, 0, bit ? kHypervisorBit : 0u, 0});
    // The name is stored even when bit is false, so a test can tell a hidden name from an absent
    // one. The first value is the highest hypervisor leaf, which puts 0x40000080 to 0x40000082 in
    // range.
    cpu.Set(0x40000000u, {0x40000082u, CpuidTable::Word(text, 0), CpuidTable::Word(text, 4),
                          CpuidTable::Word(text, 8)});
    return cpu;
}

// Counter readings for 1024 passes: the first slowPasses pairs lie gap ticks
// apart, the others fastGap ticks.
std::vector<std::uint32_t> Readings(int slowPasses, std::uint32_t gap = 101, std::uint32_t fastGap = 100)
{
    // Readings(1) begins 1000, 1101, 1108, 1208: one pair 101 apart, then one 100 apart. The 7
    // ticks between pairs belong to no pass.
    std::vector<std::uint32_t> readings;
    std::uint32_t now = 1000;
    for (int pass = 0; pass < kPasses; ++pass) {
        readings.push_back(now);
        now += pass < slowPasses ? gap : fastGap;
        readings.push_back(now);
        now += 7;
    }
    return readings;
}

// Plays back a table of readings and counts how many were taken.
struct PlayedCounter {
    explicit PlayedCounter(std::vector<std::uint32_t> table)
        : readings(std::move(table))
    {
    }

    // The returned function keeps a pointer to this object and looks at the list on each call, so
    // the object must outlive the timing test that uses it. Calls past the end yield 0 but are
    // still counted.
    hwinfo::ExecutionTimingTest::Counter Counter()
    {
        return [this] {
            const std::size_t index = taken.fetch_add(1);
            return index < readings.size() ? readings[index] : 0u;
        };
    }

    std::vector<std::uint32_t> readings;
    std::atomic<std::size_t> taken{0};
};

} // namespace

TEST(VmProbe, HypervisorNameNeedsTheBitAndIsReadInEbxEcxEdxOrder)
{
    const CpuidTable kvm = Hypervisor(true, "KVMKVMKVM");
    EXPECT_TRUE(hwinfo::HasHypervisorBit(kvm));
    EXPECT_EQ(hwinfo::GetHypervisorName(kvm), "KVMKVMKVM");
    EXPECT_EQ(hwinfo::GetHypervisorName(Hypervisor(true, "Microsoft Hv")), "Microsoft Hv");

    const CpuidTable hidden = Hypervisor(false, "KVMKVMKVM");
    EXPECT_FALSE(hwinfo::HasHypervisorBit(hidden));
    EXPECT_EQ(hwinfo::GetHypervisorName(hidden), "");
    // The bit has to be tested before the leaf is requested, because a processor without a
    // hypervisor gives that leaf no defined meaning.
    EXPECT_FALSE(hidden.WasAsked(0x40000000u));
}

TEST(VmProbe, VerdictCombinesTimingHyperVInterfaceAndHypervisorName)
{
    struct Case {
        const char* name;
        bool bit;
        std::string hypervisor;
        std::uint32_t interfaceLeaf; // 0: all guest interface leaves zero
        int slowPasses;
        bool hyperVGuest;
        bool suspected;
    };
    // Slow timing is enough for suspicion, and so is a hypervisor name other than exactly
    // "Microsoft Hv". That name alone is excused, since a Windows host with Hyper-V enabled
    // reports it too; a nonzero guest interface leaf withdraws the excuse.
    const Case cases[] = {
        {"bare metal", false, "", 0, 0, false, false},
        {"other hypervisor, fast timing", true, "KVMKVMKVM", 0, 0, false, true},
        {"VMware", true, "VMwareVMware", 0, 0, false, true},
        {"Hyper-V without guest interface", true, "Microsoft Hv", 0, 0, false, false},
        {"Hyper-V guest, first leaf", true, "Microsoft Hv", 0x40000080u, 0, true, true},
        {"Hyper-V guest, last leaf", true, "Microsoft Hv", 0x40000082u, 0, true, true},
        {"Hyper-V name without the bit", false, "Microsoft Hv", 0x40000080u, 0, false, false},
        {"name that only starts like Hyper-V", true, "Microsoft H", 0x40000080u, 0, false, true},
        {"slow timing alone", false, "", 0, 513, false, true},
        {"slow timing under Hyper-V host", true, "Microsoft Hv", 0, kPasses, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CpuidTable cpu = Hypervisor(c.bit, c.hypervisor);
        if (c.interfaceLeaf != 0)
            cpu.Set(c.interfaceLeaf, {0, 0, 0, 1});
        PlayedCounter counter(Readings(c.slowPasses));
        // A timing test keeps its first verdict, so each case needs a new one.
        hwinfo::ExecutionTimingTest timing(counter.Counter());

        EXPECT_EQ(hwinfo::IsHyperVGuestOs(cpu), c.hyperVGuest);
        EXPECT_EQ(hwinfo::IsSuspectedVm(cpu, timing), c.suspected);
        EXPECT_EQ(hwinfo::HasVmExecutionTiming(timing), c.slowPasses > kPasses / 2);
    }
}

TEST(VmProbe, MoreThanHalfOfThePassesMustBeSlow)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> readings;
        bool slow;
    };
    // Both limits are strict: 512 of 1024 passes is exactly half and not enough, and a gap of 100
    // ticks is not yet slow while 101 is.
    const Case cases[] = {
        {"512 slow passes", Readings(512), false},
        {"513 slow passes", Readings(513), true},
        {"every pass 100 ticks", Readings(0, 0, 100), false},
        {"every pass 101 ticks", Readings(kPasses, 101), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayedCounter counter(c.readings);
        hwinfo::ExecutionTimingTest timing(counter.Counter());
        EXPECT_EQ(timing.Verdict(), c.slow);
        // All 1024 passes are measured, even when 513 slow ones have already settled the verdict.
        EXPECT_EQ(counter.taken.load(), 2u * kPasses);
    }
}

TEST(VmProbe, ReadingsAcrossTheWrapOfTheLowWordCountAsSlow)
{
    // 513 passes whose second reading wrapped past 2^32: a tiny real gap,
    // a huge difference.
    std::vector<std::uint32_t> readings = Readings(0, 0, 5);
    for (int pass = 0; pass < 513; ++pass) {
        // Modulo 2^32 this gap is 5 ticks, which would count as fast. The expected verdict holds
        // only if the readings are compared without wrapping, as 4294967291 apart. The other 511
        // passes stay fast at 5 ticks.
        readings[2 * pass] = 0xFFFFFFFEu;
        readings[2 * pass + 1] = 3;
    }
    PlayedCounter counter(readings);
    hwinfo::ExecutionTimingTest timing(counter.Counter());
    EXPECT_TRUE(timing.Verdict());
}

TEST(VmProbe, TimingIsMeasuredOnceAndKept)
{
    PlayedCounter counter(Readings(kPasses));
    hwinfo::ExecutionTimingTest timing(counter.Counter());
    EXPECT_TRUE(hwinfo::HasVmExecutionTiming(timing));
    // Later answers come from the first measurement, whatever the counter
    // would say now.
    counter.readings = Readings(0);
    EXPECT_TRUE(hwinfo::IsSuspectedVm(Hypervisor(false, ""), timing));
    EXPECT_TRUE(hwinfo::HasVmExecutionTiming(timing));
    // The index runs on after the first measurement, so a second one would read zeros past the end
    // of the list, find no slow pass and push this count above 2048.
    EXPECT_EQ(counter.taken.load(), 2u * kPasses);
}

TEST(VmProbe, TwoThreadsAskingFirstShareOneMeasurement)
{
    PlayedCounter counter(Readings(700));
    hwinfo::ExecutionTimingTest timing(counter.Counter());

    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::atomic<int> ready{0};
    bool answers[2] = {false, false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // The mutex is held from before the ready count rises until the wait releases it. Once
            // the main thread has seen 2 and locked the mutex, both threads are therefore waiting,
            // and neither can miss the start.
            std::unique_lock<std::mutex> lock(mutex);
            ++ready;
            go.wait(lock, [&] { return started; });
            // Without this the threads would ask one after the other, and the first call would
            // never be contended.
            lock.unlock();
            answers[i] = hwinfo::HasVmExecutionTiming(timing);
        });
    }
    while (ready.load() < 2)
        std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
    }
    go.notify_all();
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_TRUE(answers[0]);
    EXPECT_TRUE(answers[1]);
    // Two separate measurements would have taken 4096 readings.
    EXPECT_EQ(counter.taken.load(), 2u * kPasses);
}

TEST(VmProbe, ThisMachineAnswersConsistentlyWithinTheProcess)
{
    // The verdict itself depends on where the tests run; only its
    // consistency is checked.
    const bool timing = hwinfo::HasVmExecutionTiming();
    EXPECT_EQ(hwinfo::HasVmExecutionTiming(), timing);
    // This holds in one direction only: a machine with fast timing can still be suspected because
    // of its hypervisor name.
    if (timing) {
        EXPECT_TRUE(hwinfo::IsSuspectedVm());
    }
    if (!hwinfo::HasHypervisorBit()) {
        EXPECT_EQ(hwinfo::GetHypervisorName(), "");
    }
    (void)hwinfo::IsHyperVGuestOs();
    (void)hwinfo::CounterReadingGap();
}
