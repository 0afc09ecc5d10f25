/*
 * Forwards each member to the free function of the same name, so that callers reach the probes
 * through an object whose single answers a subclass can replace. The members keep no state and
 * pass no root, so probes that take one run on "/". The free functions know nothing of the object:
 * an overridden answer does not carry over to other members that draw on the same fact.
 */
#include "systemprobes.h"

#include "platformuuid.h"
#include "vmprobe.h"

namespace hwinfo {

int SystemProbes::GetProcessBitness() const
{
    // The namespace qualification is essential: the bare name would find this member again and
    // recurse without end. The same holds for the other members.
    return hwinfo::GetProcessBitness();
}

bool SystemProbes::IsRunningUnderRosetta() const
{
    // The real probe is a constant false, so true can come only from an override.
    return hwinfo::IsRunningUnderRosetta();
}

OsType SystemProbes::GetOsType() const
{
    return hwinfo::GetOsType();
}

std::string SystemProbes::GetOsVersionString() const
{
    return hwinfo::GetOsVersionString();
}

int SystemProbes::GetOsBitness() const
{
    return hwinfo::GetOsBitness();
}

// Major, minor and build number are separate reads of os-release; a test that describes another
// version overrides all three.
std::string SystemProbes::GetOsMajorVersion() const
{
    return hwinfo::GetOsMajorVersion();
}

std::string SystemProbes::GetOsMinorVersion() const
{
    return hwinfo::GetOsMinorVersion();
}

std::string SystemProbes::GetOsBuildNumber() const
{
    return hwinfo::GetOsBuildNumber();
}

std::string SystemProbes::GetKernelVersion() const
{
    return hwinfo::GetKernelVersion();
}

std::string SystemProbes::GetUsername() const
{
    return hwinfo::GetUsername();
}

std::string SystemProbes::GetUserLocale() const
{
    return hwinfo::GetUserLocale();
}

bool SystemProbes::IsRemoteSession() const
{
    return hwinfo::IsRemoteSession();
}

StreamingProvider SystemProbes::GetStreamingServiceProvider() const
{
    return hwinfo::GetStreamingServiceProvider();
}

bool SystemProbes::IsMetalSupported() const
{
    return hwinfo::IsMetalSupported();
}

VulkanSupport SystemProbes::GetVulkanSupport() const
{
    return hwinfo::GetVulkanSupport();
}

std::string SystemProbes::GetD3DHighestSupportedVersion() const
{
    return hwinfo::GetD3DHighestSupportedVersion();
}

std::string SystemProbes::GetWineVersion() const
{
    return hwinfo::GetWineVersion();
}

std::string SystemProbes::GetWineHostOs() const
{
    return hwinfo::GetWineHostOs();
}

std::string SystemProbes::GetMachineName() const
{
    return hwinfo::GetMachineName();
}

std::string SystemProbes::GetMachineModel() const
{
    return hwinfo::GetMachineModel();
}

std::string SystemProbes::GetPlatformUuid() const
{
    return hwinfo::GetPlatformUuid();
}

// The bytes come from the free GetPlatformUuid, not from the member. A subclass that replaces only
// the text UUID still gets the real machine's bytes here, so override both together.
std::vector<std::uint8_t> SystemProbes::GetMachineUuidBytes() const
{
    return hwinfo::GetMachineUuidBytes();
}

// 0 means that the size could not be determined.
std::uint64_t SystemProbes::GetTotalMemory() const
{
    return hwinfo::GetTotalMemory();
}

// Independent of GetMonitors: overriding one leaves the other's answer as it was.
std::uint64_t SystemProbes::GetMonitorCount() const
{
    return hwinfo::GetMonitorCount();
}

BatteryStatus SystemProbes::GetBatteryStatus() const
{
    return hwinfo::GetBatteryStatus();
}

CpuInfo SystemProbes::GetCpuInfo() const
{
    return hwinfo::GetCpuInfo();
}

bool SystemProbes::IsSuspectedVm() const
{
    return hwinfo::IsSuspectedVm();
}

bool SystemProbes::HasHypervisorBit() const
{
    return hwinfo::HasHypervisorBit();
}

std::string SystemProbes::GetHypervisorName() const
{
    return hwinfo::GetHypervisorName();
}

bool SystemProbes::IsHyperVGuestOs() const
{
    return hwinfo::IsHyperVGuestOs();
}

bool SystemProbes::HasVmExecutionTiming() const
{
    return hwinfo::HasVmExecutionTiming();
}

std::vector<MonitorInfo> SystemProbes::GetMonitors() const
{
    return hwinfo::GetMonitors();
}

std::vector<GpuInfo> SystemProbes::GetGpus() const
{
    return hwinfo::GetGpus();
}

std::vector<NetworkAdapterInfo> SystemProbes::GetNetworkAdapters() const
{
    return hwinfo::GetNetworkAdapters();
}

std::vector<HardDriveInfo> SystemProbes::GetHardDrives() const
{
    return hwinfo::GetHardDrives();
}

} // namespace hwinfo
