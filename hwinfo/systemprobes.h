#pragma once

#include "batteryprobe.h"
#include "cpuprobe.h"
#include "diskprobe.h"
#include "fixedanswers.h"
#include "gpuprobe.h"
#include "monitorprobe.h"
#include "networkprobe.h"
#include "osprobes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hwinfo {

// Every question the system snapshot and the system report ask of the
// machine, one member per probe of the library. The defaults run the real
// probes; tests override single answers to describe a machine of their own.
class SystemProbes
{
public:
    virtual ~SystemProbes() = default;

    // Process and operating system.
    virtual int GetProcessBitness() const;
    virtual bool IsRunningUnderRosetta() const;
    virtual OsType GetOsType() const;
    virtual std::string GetOsVersionString() const;
    virtual int GetOsBitness() const;
    virtual std::string GetOsMajorVersion() const;
    virtual std::string GetOsMinorVersion() const;
    virtual std::string GetOsBuildNumber() const;
    virtual std::string GetKernelVersion() const;
    virtual std::string GetUsername() const;
    virtual std::string GetUserLocale() const;
    virtual bool IsRemoteSession() const;
    virtual StreamingProvider GetStreamingServiceProvider() const;
    virtual bool IsMetalSupported() const;
    virtual VulkanSupport GetVulkanSupport() const;
    virtual std::string GetD3DHighestSupportedVersion() const;
    virtual std::string GetWineVersion() const;
    virtual std::string GetWineHostOs() const;

    // Machine.
    virtual std::string GetMachineName() const;
    virtual std::string GetMachineModel() const;
    virtual std::string GetPlatformUuid() const;
    virtual std::vector<std::uint8_t> GetMachineUuidBytes() const;
    virtual std::uint64_t GetTotalMemory() const;
    virtual std::uint64_t GetMonitorCount() const;
    virtual BatteryStatus GetBatteryStatus() const;

    // Processor and virtual-machine signs.
    virtual CpuInfo GetCpuInfo() const;
    virtual bool IsSuspectedVm() const;
    virtual bool HasHypervisorBit() const;
    virtual std::string GetHypervisorName() const;
    virtual bool IsHyperVGuestOs() const;
    virtual bool HasVmExecutionTiming() const;

    // Devices.
    virtual std::vector<MonitorInfo> GetMonitors() const;
    virtual std::vector<GpuInfo> GetGpus() const;
    virtual std::vector<NetworkAdapterInfo> GetNetworkAdapters() const;
    virtual std::vector<HardDriveInfo> GetHardDrives() const;
};

} // namespace hwinfo
