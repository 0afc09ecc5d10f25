/*
 * Stands in for the real machine behind the hwinfo::SystemProbes interface. A test sets the public
 * members, hands the object over as a SystemProbes, and afterwards reads the calls list to see
 * which probes ran. Each getter first adds its own name to that list and then returns its member
 * unchanged, so nothing is computed or checked here. workstation() returns an object already
 * filled with varied values, which a test can adjust before use.
 */
#pragma once

#include "systemprobes.h"

#include <string>
#include <vector>

// A machine described by plain values: each probe answers its member and
// notes its name in calls, so tests see what was asked and in which order.
class FixtureProbes : public hwinfo::SystemProbes
{
public:
    // Members stand apart from each other: setting one never changes another. A test that needs a
    // consistent machine has to set all the members concerned itself.
    int processBitness = 0;
    bool runningUnderRosetta = false;
    hwinfo::OsType osType = hwinfo::OsType::Unknown;
    std::string osVersionString;
    int osBitness = 0;
    std::string osMajorVersion;
    std::string osMinorVersion;
    std::string osBuildNumber;
    std::string kernelVersion;
    std::string username;
    std::string userLocale;
    bool remoteSession = false;
    hwinfo::StreamingProvider streamingServiceProvider = hwinfo::StreamingProvider::None;
    bool metalSupported = false;
    hwinfo::VulkanSupport vulkanSupport;
    std::string d3dHighestSupportedVersion;
    std::string wineVersion;
    std::string wineHostOs;
    std::string machineName;
    std::string machineModel;
    std::string platformUuid;
    // Independent of platformUuid: neither is derived from the other, so a test can give them
    // values that do not match, or leave one empty.
    std::vector<std::uint8_t> machineUuidBytes;
    std::uint64_t totalMemory = 0;
    // Not taken from monitors.size(). A test that fills monitors has to set this too if the two
    // answers should agree.
    std::uint64_t monitorCount = 0;
    hwinfo::BatteryStatus batteryStatus = hwinfo::BatteryStatus::Unknown;
    hwinfo::CpuInfo cpuInfo;
    // This flag and the four members after it are separate answers. Setting hypervisorBit, for
    // instance, does not make suspectedVm true.
    bool suspectedVm = false;
    bool hypervisorBit = false;
    std::string hypervisorName;
    bool hyperVGuestOs = false;
    bool vmExecutionTiming = false;
    std::vector<hwinfo::MonitorInfo> monitors;
    std::vector<hwinfo::GpuInfo> gpus;
    std::vector<hwinfo::NetworkAdapterInfo> networkAdapters;
    std::vector<hwinfo::HardDriveInfo> hardDrives;

    // Mutable because the getters are const and still have to record. Entries are in call order
    // and repeats are kept, so asking for the OS type twice leaves two "GetOsType" entries.
    // Nothing here empties the list; a test that asks in several rounds clears it in between. It
    // has no lock, so the probes may be asked from one thread at a time only.
    mutable std::vector<std::string> calls;

    // The pattern for all getters: record first, then answer. The recorded text is typed by hand
    // and has to equal the method's name, as the compiler does not tie the two together and a
    // renamed method would go on recording its old name.
    int GetProcessBitness() const override
    {
        calls.push_back("GetProcessBitness");
        return processBitness;
    }

    bool IsRunningUnderRosetta() const override
    {
        calls.push_back("IsRunningUnderRosetta");
        return runningUnderRosetta;
    }

    hwinfo::OsType GetOsType() const override
    {
        calls.push_back("GetOsType");
        return osType;
    }

    std::string GetOsVersionString() const override
    {
        calls.push_back("GetOsVersionString");
        return osVersionString;
    }

    int GetOsBitness() const override
    {
        calls.push_back("GetOsBitness");
        return osBitness;
    }

    std::string GetOsMajorVersion() const override
    {
        calls.push_back("GetOsMajorVersion");
        return osMajorVersion;
    }

    std::string GetOsMinorVersion() const override
    {
        calls.push_back("GetOsMinorVersion");
        return osMinorVersion;
    }

    std::string GetOsBuildNumber() const override
    {
        calls.push_back("GetOsBuildNumber");
        return osBuildNumber;
    }

    std::string GetKernelVersion() const override
    {
        calls.push_back("GetKernelVersion");
        return kernelVersion;
    }

    std::string GetUsername() const override
    {
        calls.push_back("GetUsername");
        return username;
    }

    std::string GetUserLocale() const override
    {
        calls.push_back("GetUserLocale");
        return userLocale;
    }

    bool IsRemoteSession() const override
    {
        calls.push_back("IsRemoteSession");
        return remoteSession;
    }

    hwinfo::StreamingProvider GetStreamingServiceProvider() const override
    {
        calls.push_back("GetStreamingServiceProvider");
        return streamingServiceProvider;
    }

    bool IsMetalSupported() const override
    {
        calls.push_back("IsMetalSupported");
        return metalSupported;
    }

    // Hands out a copy of the struct, so a caller that changes the result does not alter the next
    // answer.
    hwinfo::VulkanSupport GetVulkanSupport() const override
    {
        calls.push_back("GetVulkanSupport");
        return vulkanSupport;
    }

    std::string GetD3DHighestSupportedVersion() const override
    {
        calls.push_back("GetD3DHighestSupportedVersion");
        return d3dHighestSupportedVersion;
    }

    std::string GetWineVersion() const override
    {
        calls.push_back("GetWineVersion");
        return wineVersion;
    }

    std::string GetWineHostOs() const override
    {
        calls.push_back("GetWineHostOs");
        return wineHostOs;
    }

    std::string GetMachineName() const override
    {
        calls.push_back("GetMachineName");
        return machineName;
    }

    std::string GetMachineModel() const override
    {
        calls.push_back("GetMachineModel");
        return machineModel;
    }

    std::string GetPlatformUuid() const override
    {
        calls.push_back("GetPlatformUuid");
        return platformUuid;
    }

    // The bytes are returned as they are, zeros included, as the vector carries its own length.
    std::vector<std::uint8_t> GetMachineUuidBytes() const override
    {
        calls.push_back("GetMachineUuidBytes");
        return machineUuidBytes;
    }

    std::uint64_t GetTotalMemory() const override
    {
        calls.push_back("GetTotalMemory");
        return totalMemory;
    }

    // Recorded under its own name, so calls shows whether the count was asked for or the full list
    // through GetMonitors.
    std::uint64_t GetMonitorCount() const override
    {
        calls.push_back("GetMonitorCount");
        return monitorCount;
    }

    hwinfo::BatteryStatus GetBatteryStatus() const override
    {
        calls.push_back("GetBatteryStatus");
        return batteryStatus;
    }

    // One entry covers the whole processor: calls cannot tell which fields of the result were
    // used.
    hwinfo::CpuInfo GetCpuInfo() const override
    {
        calls.push_back("GetCpuInfo");
        return cpuInfo;
    }

    bool IsSuspectedVm() const override
    {
        calls.push_back("IsSuspectedVm");
        return suspectedVm;
    }

    bool HasHypervisorBit() const override
    {
        calls.push_back("HasHypervisorBit");
        return hypervisorBit;
    }

    std::string GetHypervisorName() const override
    {
        calls.push_back("GetHypervisorName");
        return hypervisorName;
    }

    bool IsHyperVGuestOs() const override
    {
        calls.push_back("IsHyperVGuestOs");
        return hyperVGuestOs;
    }

    bool HasVmExecutionTiming() const override
    {
        calls.push_back("HasVmExecutionTiming");
        return vmExecutionTiming;
    }

    std::vector<hwinfo::MonitorInfo> GetMonitors() const override
    {
        calls.push_back("GetMonitors");
        return monitors;
    }

    std::vector<hwinfo::GpuInfo> GetGpus() const override
    {
        calls.push_back("GetGpus");
        return gpus;
    }

    std::vector<hwinfo::NetworkAdapterInfo> GetNetworkAdapters() const override
    {
        calls.push_back("GetNetworkAdapters");
        return networkAdapters;
    }

    // Returns the whole list as set, with as many disks as the test put in and in the same order.
    std::vector<hwinfo::HardDriveInfo> GetHardDrives() const override
    {
        calls.push_back("GetHardDrives");
        return hardDrives;
    }
};

// A Linux workstation whose answers are all distinct and non-default, with
// raw bytes (NUL and high bytes) in its identifiers and sizes above 32 bits.
inline FixtureProbes workstation()
{
    // Members not set below keep their defaults: no Rosetta, no remote session, no Metal, empty
    // Wine texts, and false for the Hyper-V guest and execution timing flags.
    FixtureProbes machine;
    machine.processBitness = 64;
    machine.osType = hwinfo::OsType::Unknown;
    machine.osVersionString = "Debian GNU/Linux 12 (bookworm)";
    machine.osBitness = 64;
    machine.osMajorVersion = "12";
    machine.osMinorVersion = "8";
    machine.osBuildNumber = "0";
    machine.kernelVersion = "6.1.0-28-amd64";
    machine.username = "ada";
    machine.userLocale = "en_GB.UTF-8";
    machine.streamingServiceProvider = hwinfo::StreamingProvider::Intel;
    // Support status and version text travel together in one struct, so both have to be given
    // here.
    machine.vulkanSupport = {hwinfo::SupportStatus::Yes, "1.3"};
    machine.d3dHighestSupportedVersion = "NONE";
    machine.machineName = "forge";
    machine.machineModel = "Precision 5820";
    machine.platformUuid = "4c4c4544-0042-3510-8052-b7c04f4d3732";
    // The same 16 bytes as platformUuid, in the order in which the text shows them:
    // "4c4c4544-0042" becomes 4c 4c 45 44 00 42. The zero in fifth place would cut short anything
    // that treats the bytes as a C string, and bytes such as 0xb7 are above the ASCII range.
    machine.machineUuidBytes = {0x4c, 0x4c, 0x45, 0x44, 0x00, 0x42, 0x35, 0x10,
                                0x80, 0x52, 0xb7, 0xc0, 0x4f, 0x4d, 0x37, 0x32};
    // 32 GiB, or 2^35. Kept in 32 bits it would become 0, so a narrowing on the way shows at once.
    machine.totalMemory = 34359738368;
    // Matches the two entries put into monitors further down; change both together.
    machine.monitorCount = 2;
    machine.batteryStatus = hwinfo::BatteryStatus::NotDetected;

    machine.cpuInfo.model = 5;
    machine.cpuInfo.stepping = 4;
    machine.cpuInfo.vendor = "GenuineIntel";
    machine.cpuInfo.brand = "Intel(R) Xeon(R) W-2135 CPU @ 3.70GHz";
    machine.cpuInfo.bitness = 64;
    machine.cpuInfo.logical_core_count = 12;
    machine.cpuInfo.architecture = hwinfo::CpuArchitecture::X86_64;
    // Several entries, so that a lost element or a changed order can be noticed.
    machine.cpuInfo.extensions = {"AES", "AVX", "AVX2"};
    machine.cpuInfo.frequency_mhz = 4500;

    machine.suspectedVm = true;
    machine.hypervisorBit = true;
    machine.hypervisorName = "KVMKVMKVM";

    // The two monitors differ in each number, so values swapped between them, or between fields of
    // one of them, can be told apart.
    hwinfo::MonitorInfo wide;
    wide.name = "DELL U2720Q";
    wide.horizontal_resolution = 3840;
    wide.vertical_resolution = 2160;
    wide.bits_per_color = 10;
    wide.refresh_rate = 60;
    wide.dpi_scaling_percent = 150;
    // The name stays empty on purpose of the variable's name, giving the list one entry with a
    // text and one without.
    hwinfo::MonitorInfo unnamed;
    unnamed.horizontal_resolution = 1920;
    unnamed.vertical_resolution = 1080;
    unnamed.bits_per_color = 8;
    unnamed.refresh_rate = 59;
    unnamed.dpi_scaling_percent = 100;
    machine.monitors = {wide, unnamed};

    hwinfo::GpuInfo gpu;
    gpu.description = "Quadro P2000";
    // PCI identifiers are plain numbers here; 0x10de is 4318 when written in decimal.
    gpu.vendor_id = 0x10de;
    gpu.device_id = 0x1c30;
    gpu.revision = 0xa1;
    // 5 GiB, above the 4294967295 that 32 bits can hold; cut to 32 bits it would read as 1 GiB.
    gpu.video_memory = 5368709120;
    gpu.core_count = 1024;
    gpu.driver_version = "535.183.01";
    gpu.driver_date = "2024-06-05";
    gpu.driver_vendor = "NVIDIA";
    machine.gpus = {gpu};

    hwinfo::NetworkAdapterInfo wired;
    wired.name = "eno1";
    wired.mac_address_text = "A4:BB:6D:00:01:FF";
    // The same six bytes as in the text above, among them 0x00 and 0xff as the two extremes. This
    // adapter has no uuid, neither as text nor as bytes.
    wired.mac_address = {0xa4, 0xbb, 0x6d, 0x00, 0x01, 0xff};
    hwinfo::NetworkAdapterInfo odd;
    odd.name = "usb0";
    // Five groups instead of the usual six, and mac_address is left unset, so text and bytes do
    // not have to come as a pair.
    odd.mac_address_text = "12:34:56:78:9A";
    odd.uuid_text = "id-7";
    // A single byte, not the 16 of a real UUID, so code that handles this list cannot count on a
    // fixed length.
    odd.uuid = {0x07};
    machine.networkAdapters = {wired, odd};

    // One disk of each known type, both with sizes that need more than 32 bits.
    hwinfo::HardDriveInfo ssd;
    ssd.name = "Samsung SSD 970 EVO Plus 500GB";
    ssd.type = hwinfo::DriveType::Ssd;
    ssd.size = 500107862016;
    hwinfo::HardDriveInfo hdd;
    hdd.name = "WDC WD40EFRX";
    hdd.type = hwinfo::DriveType::Hdd;
    hdd.size = 4000787030016;
    machine.hardDrives = {ssd, hdd};
    // No getter has run yet, so calls is empty in the returned object and a test's record starts
    // with its own first question.
    return machine;
}
