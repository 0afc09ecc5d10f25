#pragma once

#include "cpuidsource.h"
#include "executiontimingtest.h"

#include <string>

namespace hwinfo {

// Signs that the machine is virtual. The source and timing parameters are
// seams for tests; callers use the defaults, whose timing verdict is shared
// by the whole process.
bool HasHypervisorBit(const CpuidSource& cpu = NativeCpuid());
// "" without the hypervisor bit.
std::string GetHypervisorName(const CpuidSource& cpu = NativeCpuid());
// A Hyper-V partition that offers its guest interface.
bool IsHyperVGuestOs(const CpuidSource& cpu = NativeCpuid());
bool HasVmExecutionTiming(ExecutionTimingTest& timing = ExecutionTimingTest::ProcessWide());
bool IsSuspectedVm(const CpuidSource& cpu = NativeCpuid(),
                   ExecutionTimingTest& timing = ExecutionTimingTest::ProcessWide());

} // namespace hwinfo
