#include "vmprobe.h"

#include "utilities.h"

namespace hwinfo {

namespace {

constexpr std::uint32_t kHypervisorBit = 31;
constexpr std::uint32_t kHypervisorVendorLeaf = 0x40000000u;
constexpr char kHyperVName[] = "Microsoft Hv";

bool AnyRegisterSet(const CpuidRegisters& registers)
{
    return registers.eax != 0 || registers.ebx != 0 || registers.ecx != 0 || registers.edx != 0;
}

} // namespace

bool HasHypervisorBit(const CpuidSource& cpu)
{
    return ((cpu.Query(1).ecx >> kHypervisorBit) & 1u) != 0;
}

std::string GetHypervisorName(const CpuidSource& cpu)
{
    if (!HasHypervisorBit(cpu))
        return {};
    // EBX, ECX, EDX: not the order of the processor vendor text.
    const CpuidRegisters vendor = cpu.Query(kHypervisorVendorLeaf);
    std::string name;
    AppendRegisterText(name, vendor.ebx);
    AppendRegisterText(name, vendor.ecx);
    AppendRegisterText(name, vendor.edx);
    TrimWhitespace(name);
    return name;
}

bool IsHyperVGuestOs(const CpuidSource& cpu)
{
    if (GetHypervisorName(cpu) != kHyperVName)
        return false;
    // The guest interface leaves stay all zero in a partition that hides it.
    for (std::uint32_t leaf = 0x40000080u; leaf <= 0x40000082u; ++leaf) {
        if (AnyRegisterSet(cpu.Query(leaf)))
            return true;
    }
    return false;
}

bool HasVmExecutionTiming(ExecutionTimingTest& timing)
{
    return timing.Verdict();
}

bool IsSuspectedVm(const CpuidSource& cpu, ExecutionTimingTest& timing)
{
    if (timing.Verdict())
        return true;
    if (IsHyperVGuestOs(cpu))
        return true;
    // Hyper-V also runs the host itself as a partition, so its name alone
    // proves nothing; any other hypervisor does.
    return HasHypervisorBit(cpu) && GetHypervisorName(cpu) != kHyperVName;
}

} // namespace hwinfo
