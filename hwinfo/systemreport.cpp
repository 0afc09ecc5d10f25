/*
 * Builds a readable report of the machine as a tree of named nodes whose values are all text.
 * BuildSystemReport stamps the time, gathers the device probes into one DeviceFacts, and then lets
 * one builder per section turn those facts and further probe answers into nodes. Small converters
 * map enumerations, flags and numbers to the words that are printed. The order of statements and
 * of braced rows matters twice, because it fixes both the order of the output and the order in
 * which the probes run.
 */
#include "systemreport.h"

#include "systemprobes.h"
#include "systemsnapshot.h"

namespace hwinfo {

namespace {

// The processes this report describes are 64-bit by construction.
const char* const kBitness = "x64";

// For plain two-state answers. A probe that can also answer "unknown" goes through supportName or
// batteryName, which keep the third state.
std::string yesNo(bool value)
{
    return value ? "YES" : "NO";
}

// std::to_string promotes small integer types to int, so they print as numbers and not as
// characters. Hardware identifiers come out in base ten: 0x1234 becomes "4660".
template <typename Number>
std::string decimal(Number value)
{
    return std::to_string(value);
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    // The separator depends on the text so far, not on the position: "a" and "b" give "a b", while
    // empty words at the front add no space. An empty list gives an empty string.
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Values come before children here so that a leaf node can leave out the last argument. ReportNode
// declares them the other way round, and the aggregate initialization below has to follow the
// declaration.
ReportNode node(std::string name, std::vector<std::pair<std::string, std::string>> values,
                std::vector<ReportNode> children = {})
{
    return ReportNode{std::move(name), std::move(children), std::move(values)};
}

// A kind without a case prints as UNKNOWN. The snapshot's converter throws for a kind its schema
// lacks, so a report can still be built where the snapshot fails.
std::string osTypeName(OsType type)
{
    switch (type) {
    case OsType::Windows:
        return "Windows";
    case OsType::MacOs:
        return "macOS";
    case OsType::Wine:
        return "Wine";
    default:
        return "UNKNOWN";
    }
}

// Keeps "not supported" apart from "could not tell"; the snapshot folds both into false.
std::string supportName(SupportStatus status)
{
    switch (status) {
    case SupportStatus::Yes:
        return "YES";
    case SupportStatus::No:
        return "NO";
    default:
        return "UNKNOWN";
    }
}

// NONE and UNKNOWN are separate answers: no streaming service, as opposed to one that was not
// identified.
std::string providerName(StreamingProvider provider)
{
    switch (provider) {
    case StreamingProvider::Intel:
        return "Intel";
    case StreamingProvider::Unknown:
        return "UNKNOWN";
    case StreamingProvider::None:
        return "NONE";
    }
    // Every case returns, so only a value that matches none of them gets here.
    return "UNKNOWN";
}

std::string batteryName(BatteryStatus status)
{
    switch (status) {
    case BatteryStatus::Detected:
        return "YES";
    case BatteryStatus::NotDetected:
        return "NO";
    default:
        return "UNKNOWN";
    }
}

std::string architectureName(CpuArchitecture architecture)
{
    switch (architecture) {
    case CpuArchitecture::X86:
        return "x86";
    case CpuArchitecture::X86_64:
        return "x86_64";
    case CpuArchitecture::Arm:
        return "ARM";
    case CpuArchitecture::Arm64:
        return "ARM64";
    default:
        return "UNKNOWN";
    }
}

std::string driveTypeName(DriveType type)
{
    switch (type) {
    case DriveType::Ssd:
        return "SSD";
    case DriveType::Hdd:
        return "HDD";
    default:
        return "UNKNOWN";
    }
}

// The probes asked before the tree is built, in the order the report asks them.
struct DeviceFacts {
    CpuInfo cpu;
    std::vector<MonitorInfo> monitors;
    std::vector<GpuInfo> gpus;
    std::vector<NetworkAdapterInfo> adapters;
    std::vector<HardDriveInfo> drives;
    // Read by two rows of GRAPHICS_APIS, the status and the version, which therefore stem from the
    // same answer.
    VulkanSupport vulkan;
};

// The elements of a braced list are evaluated from left to right, and that ties the probe order to
// the row order. The same calls written as ordinary function arguments would lose this guarantee.
ReportNode osNode(const SystemProbes& probes, const DeviceFacts& facts)
{
    // Keys first, then children: each probe is asked in the order its line
    // appears in the report.
    ReportNode os = node("OS", {
                                   {"TYPE", osTypeName(probes.GetOsType())},
                                   {"NAME", probes.GetOsVersionString()},
                                   {"BITNESS", kBitness},
                                   {"MAJOR_VERSION", probes.GetOsMajorVersion()},
                                   {"MINOR_VERSION", probes.GetOsMinorVersion()},
                                   {"BUILD_NUMBER", probes.GetOsBuildNumber()},
                                   {"KERNEL_VERSION", probes.GetKernelVersion()},
                                   {"USERNAME", probes.GetUsername()},
                                   {"USER_LOCALE", probes.GetUserLocale()},
                                   {"IS_REMOTE_SESSION", yesNo(probes.IsRemoteSession())},
                               });
    // Runs after the rows above have been probed. The WINE and STREAMING_SERVICE nodes are added
    // whatever the OS type is, so their presence alone says nothing; only their values do.
    os.children = {
        node("GRAPHICS_APIS", {
                                  {"METAL_SUPPORTED", yesNo(probes.IsMetalSupported())},
                                  {"VULKAN_SUPPORTED", supportName(facts.vulkan.status)},
                                  {"VULKAN_HIGHEST_SUPPORT", facts.vulkan.version},
                                  {"D3D_HIGHEST_SUPPORT", probes.GetD3DHighestSupportedVersion()},
                              }),
        node("WINE", {{"VERSION", probes.GetWineVersion()}, {"HOST_OS", probes.GetWineHostOs()}}),
        node("STREAMING_SERVICE", {{"PROVIDER", providerName(probes.GetStreamingServiceProvider())}}),
    };
    return os;
}

// Works from the gathered CpuInfo and asks no probe itself, so the time of this call does not
// affect the probe order.
ReportNode cpuNode(const CpuInfo& cpu)
{
    return node("CPU", {
                           {"BITNESS", kBitness},
                           {"LOGICAL_CORE_COUNT", decimal(cpu.logical_core_count)},
                           {"BRAND", cpu.brand},
                           {"VENDOR", cpu.vendor},
                           {"MODEL", decimal(cpu.model)},
                           {"STEPPING", decimal(cpu.stepping)},
                           {"FREQUENCY_MHZ", decimal(cpu.frequency_mhz)},
                           {"ARCHITECTURE", architectureName(cpu.architecture)},
                           {"EXTENSIONS", joined(cpu.extensions)},
                       });
}

// Asks its probes while the tree is being built, unlike the device sections. Keep IS_SUSPECTED_VM
// ahead of HAS_VM_EXECUTION_TIMING: fillVm in the snapshot depends on the same order.
ReportNode vmNode(const SystemProbes& probes)
{
    return node("VM", {
                          {"IS_SUSPECTED_VM", yesNo(probes.IsSuspectedVm())},
                          {"HAS_HYPERVISOR_BIT", yesNo(probes.HasHypervisorBit())},
                          {"HYPERVISOR_NAME", probes.GetHypervisorName()},
                          {"IS_HYPERV_GUEST_OS", yesNo(probes.IsHyperVGuestOs())},
                          {"HAS_VM_EXECUTION_TIMING", yesNo(probes.HasVmExecutionTiming())},
                      });
}

ReportNode monitorsNode(const std::vector<MonitorInfo>& monitors)
{
    // The list node exists even when there are no monitors; an empty MONITORS node then stands for
    // "none found". The other device lists work the same way.
    ReportNode list = node("MONITORS", {});
    for (const MonitorInfo& monitor : monitors) {
        list.children.push_back(node("MONITOR", {
                                                    {"NAME", monitor.name},
                                                    {"HORIZONTAL_RES", decimal(monitor.horizontal_resolution)},
                                                    {"VERTICAL_RES", decimal(monitor.vertical_resolution)},
                                                    {"BITS_PER_COLOR", decimal(monitor.bits_per_color)},
                                                    {"REFRESH_RATE", decimal(monitor.refresh_rate)},
                                                    {"DPI_SCALING_PERCENT", decimal(monitor.dpi_scaling_percent)},
                                                }));
    }
    return list;
}

ReportNode gpusNode(const std::vector<GpuInfo>& gpus)
{
    ReportNode list = node("GPUS", {});
    for (const GpuInfo& gpu : gpus) {
        // The driver rows sit in a child node, which keeps the driver's VENDOR and VERSION apart
        // from the rows of the GPU itself. Each GPU gets a DRIVER node, even if its driver texts
        // are empty.
        list.children.push_back(node("GPU",
                                     {
                                         {"DESCRIPTION", gpu.description},
                                         {"VENDOR_ID", decimal(gpu.vendor_id)},
                                         {"DEVICE_ID", decimal(gpu.device_id)},
                                         {"REVISION", decimal(gpu.revision)},
                                         {"VIDEO_MEMORY", decimal(gpu.video_memory)},
                                         {"CORE_COUNT", decimal(gpu.core_count)},
                                     },
                                     {node("DRIVER", {
                                                         {"DATE", gpu.driver_date},
                                                         {"VENDOR", gpu.driver_vendor},
                                                         {"VERSION", gpu.driver_version},
                                                     })}));
    }
    return list;
}

ReportNode adaptersNode(const std::vector<NetworkAdapterInfo>& adapters)
{
    ReportNode list = node("NETWORK_ADAPTERS", {});
    for (const NetworkAdapterInfo& adapter : adapters) {
        // Uses the text forms of the address and the UUID. The snapshot takes the raw bytes from
        // the same NetworkAdapterInfo.
        list.children.push_back(node("ADAPTER", {
                                                    {"NAME", adapter.name},
                                                    {"MAC_ADDRESS", adapter.mac_address_text},
                                                    {"UUID", adapter.uuid_text},
                                                }));
    }
    return list;
}

ReportNode drivesNode(const std::vector<HardDriveInfo>& drives)
{
    ReportNode list = node("HARD_DRIVES", {});
    for (const HardDriveInfo& drive : drives) {
        list.children.push_back(node("HARD_DRIVE", {
                                                       {"NAME", drive.name},
                                                       {"SIZE", decimal(drive.size)},
                                                       {"TYPE", driveTypeName(drive.type)},
                                                   }));
    }
    return list;
}

// MONITOR_COUNT has a probe of its own and is not the size of facts.monitors, so it need not equal
// the number of MONITOR children.
ReportNode machineNode(const SystemProbes& probes, const DeviceFacts& facts)
{
    ReportNode machine = node("MACHINE", {
                                             {"MODEL", probes.GetMachineModel()},
                                             {"NAME", probes.GetMachineName()},
                                             {"UUID", probes.GetPlatformUuid()},
                                             {"TOTAL_MEMORY", decimal(probes.GetTotalMemory())},
                                             {"MONITOR_COUNT", decimal(probes.GetMonitorCount())},
                                             {"HAS_BATTERY", batteryName(probes.GetBatteryStatus())},
                                         });
    // These calls set the order of the children. Only vmNode still asks probes; the others just
    // format facts that are already there.
    machine.children.push_back(cpuNode(facts.cpu));
    machine.children.push_back(vmNode(probes));
    machine.children.push_back(monitorsNode(facts.monitors));
    machine.children.push_back(gpusNode(facts.gpus));
    machine.children.push_back(adaptersNode(facts.adapters));
    machine.children.push_back(drivesNode(facts.drives));
    return machine;
}

} // namespace

// The temporary SystemProbes lives until the called overload has returned. The report owns its
// strings, so nothing in it refers back to the probes.
SystemReport BuildSystemReport(const std::string& applicationName, const std::string& applicationVersion)
{
    return BuildSystemReport(applicationName, applicationVersion, SystemProbes());
}

SystemReport BuildSystemReport(const std::string& applicationName, const std::string& applicationVersion,
                               const SystemProbes& probes)
{
    SystemReport report;
    // Taken before any probe runs, so slow probes do not shift it. The TIMESTAMP row is formatted
    // from this same value and agrees with report.time.
    report.time = GetLocalTime();

    DeviceFacts facts;
    // The device probes run here, ahead of the OS and MACHINE rows, although most of their results
    // appear late in the tree. Moving a call into its node builder would change the probe order.
    facts.cpu = probes.GetCpuInfo();
    facts.monitors = probes.GetMonitors();
    facts.gpus = probes.GetGpus();
    facts.adapters = probes.GetNetworkAdapters();
    facts.drives = probes.GetHardDrives();
    facts.vulkan = probes.GetVulkanSupport();

    ReportNode application = node("APPLICATION", {{"NAME", applicationName}, {"VERSION", applicationVersion}});
    ReportNode process = node("PROCESS", {
                                             {"VERSION", GetLibraryVersion()},
                                             {"TIMESTAMP", FormatTime(report.time)},
                                             {"BITNESS", kBitness},
                                             {"IS_ROSETTA", yesNo(probes.IsRunningUnderRosetta())},
                                         });
    report.root = node("DATA", {});
    // Separate statements keep the remaining probes in sequence, with OS before MACHINE. The two
    // local nodes are moved from and must not be read afterwards.
    report.root.children.push_back(std::move(application));
    report.root.children.push_back(std::move(process));
    report.root.children.push_back(osNode(probes, facts));
    report.root.children.push_back(machineNode(probes, facts));
    return report;
}

std::tm GetLocalTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r writes into the caller's structure, whereas localtime shares one static result
    // that another call could overwrite.
    localtime_r(&now, &local);
    return local;
}

std::string FormatTime(const std::tm& time)
{
    // A four-digit year needs 10 characters for the date, 1 for the space and 8 for the time, 19
    // in all, plus the closing NUL.
    char buffer[20] = {};
    // strftime returns 0 when the text does not fit, as with a five-digit year, and the result is
    // then an empty string instead of a cut-off one.
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%F %T", &time);
    return std::string(buffer, length);
}

} // namespace hwinfo
