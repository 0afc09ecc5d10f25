/*
 * Fills one protobuf Information message from the probes and serializes it to a stream.
 * WriteSystemInformation owns the message and hands pointers to its parts down to the fill
 * functions, which write straight into it. Enumerations pass through the ToSchema converters,
 * which throw for a value the schema lacks. The stream is touched only in the last statement, so
 * such a throw leaves it as it was.
 */
#include "systemsnapshot.h"

#include "schemaenums.h"
#include "semanticversion.h"
#include "systemprobes.h"

#include "vyr_launcher/orbel.pb.h"

#include <google/protobuf/util/time_util.h>

namespace hwinfo {

namespace {

// Protobuf keeps bytes fields in std::string. Building from the iterator range preserves zero
// bytes, which a C string conversion would cut at; an empty vector gives an empty field.
std::string asBytes(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

void fillVersion(platform::SemanticVersion* version)
{
    // The library's own version text always parses; the answer is not needed.
    VersionParts parts;
    // Held in a local so that the pointer and the length passed on belong to the same string.
    // "2.1.4" fills major 2, minor 1 and patch 4.
    const std::string text = GetLibraryVersion();
    ParseSemanticVersion(text.data(), text.size(), parts);
    version->set_major(parts.major);
    version->set_minor(parts.minor);
    version->set_patch(parts.patch);
    version->set_prerelease(parts.prerelease);
    version->set_build(parts.build);
}

void fillOs(platform::OS* os, const SystemProbes& probes)
{
    os->set_type(ToSchemaOsKind(probes.GetOsType()));
    os->set_name(probes.GetOsVersionString());
    os->set_bitness(ToSchemaBitness(probes.GetOsBitness()));
    os->set_major_version(probes.GetOsMajorVersion());
    os->set_minor_version(probes.GetOsMinorVersion());
    os->set_build_number(probes.GetOsBuildNumber());
    os->set_kernel_version(probes.GetKernelVersion());
    os->set_username(probes.GetUsername());
    os->set_user_locale(probes.GetUserLocale());
    os->set_is_remote_session(probes.IsRemoteSession());
    os->mutable_streaming_service()->set_provider(ToSchemaStreamingProvider(probes.GetStreamingServiceProvider()));

    platform::OS_GraphicsAPIs* graphics = os->mutable_graphics_apis();
    graphics->set_metal_supported(probes.IsMetalSupported());
    // Asked once, so that the flag and the version below describe the same answer.
    const VulkanSupport vulkan = probes.GetVulkanSupport();
    // The field is a plain flag: No and Unknown both become false, while the text report still
    // tells them apart.
    graphics->set_vulkan_supported(vulkan.status == SupportStatus::Yes);
    graphics->set_vulkan_highest_supported_version(vulkan.version);
    graphics->set_d3d_highest_supported_version(probes.GetD3DHighestSupportedVersion());

    // Calling mutable_wine makes the submessage present even if both texts are empty, so readers
    // have to look at the version and not at the presence of the message.
    platform::OS_Wine* wine = os->mutable_wine();
    wine->set_version(probes.GetWineVersion());
    wine->set_host_os(probes.GetWineHostOs());
}

// One CpuInfo serves all fields, so they are consistent with each other. The bitness is the one
// the probe reports, not the fixed text of the report.
void fillCpu(platform::Machine_CPU* cpu, const SystemProbes& probes)
{
    const CpuInfo info = probes.GetCpuInfo();
    cpu->set_bitness(ToSchemaBitness(info.bitness));
    cpu->set_logical_core_count(info.logical_core_count);
    cpu->set_brand(info.brand);
    cpu->set_vendor(info.vendor);
    cpu->set_model(info.model);
    cpu->set_stepping(info.stepping);
    cpu->set_architecture(ToSchemaCpuArchitecture(info.architecture));
    // The value is in megahertz, which the name of the schema field does not say.
    cpu->set_frequency(info.frequency_mhz);
    for (const std::string& extension : info.extensions)
        cpu->add_extensions(extension);
}

void fillVm(platform::Machine_VM* vm, const SystemProbes& probes)
{
    // IsSuspectedVm runs the execution-timing measurement that
    // HasVmExecutionTiming then answers from, so it has to come first.
    vm->set_is_suspected_vm(probes.IsSuspectedVm());
    vm->set_has_hypervisor_bit(probes.HasHypervisorBit());
    vm->set_hypervisor_name(probes.GetHypervisorName());
    vm->set_is_hypervisor_guest_os(probes.IsHyperVGuestOs());
    vm->set_has_vm_execution_timing(probes.HasVmExecutionTiming());
}

// Each add call appends an element that the machine message owns and returns a pointer to fill it
// through, so there is nothing to free. Elements keep the order of the probe's list, and an empty
// list leaves the repeated field empty.
void fillDevices(platform::Machine* machine, const SystemProbes& probes)
{
    for (const MonitorInfo& info : probes.GetMonitors()) {
        platform::Machine_Monitor* monitor = machine->add_monitors();
        monitor->set_name(info.name);
        monitor->set_horizontal_resolution(info.horizontal_resolution);
        monitor->set_vertical_resolution(info.vertical_resolution);
        monitor->set_bits_per_color(info.bits_per_color);
        monitor->set_refresh_rate(info.refresh_rate);
        monitor->set_dpi_scaling_percent(info.dpi_scaling_percent);
    }
    for (const GpuInfo& info : probes.GetGpus()) {
        platform::Machine_GPU* gpu = machine->add_gpus();
        gpu->set_description(info.description);
        gpu->set_vendor_id(info.vendor_id);
        gpu->set_device_id(info.device_id);
        gpu->set_revision(info.revision);
        gpu->set_video_memory(info.video_memory);
        gpu->set_core_count(info.core_count);
        platform::Machine_GPU_Driver* driver = gpu->mutable_driver();
        driver->set_date(info.driver_date);
        driver->set_vendor(info.driver_vendor);
        driver->set_version(info.driver_version);
    }
    for (const NetworkAdapterInfo& info : probes.GetNetworkAdapters()) {
        platform::Machine_NetworkAdapter* adapter = machine->add_network_adapters();
        adapter->set_name(info.name);
        // The raw address, not the separated text that the report prints.
        adapter->set_mac_address(asBytes(info.mac_address));
        adapter->set_uuid(asBytes(info.uuid));
    }
    for (const HardDriveInfo& info : probes.GetHardDrives()) {
        platform::Machine_HardDrive* drive = machine->add_hard_drives();
        drive->set_name(info.name);
        drive->set_drive_type(ToSchemaDriveType(info.type));
        drive->set_size(static_cast<std::uint64_t>(info.size));
    }
}

// The machine's own fields are probed first, then CPU, VM and devices. The UUID comes from
// GetMachineUuidBytes, whereas the text report prints GetPlatformUuid.
void fillMachine(platform::Machine* machine, const SystemProbes& probes)
{
    machine->set_name(probes.GetMachineName());
    machine->set_model(probes.GetMachineModel());
    machine->set_uuid(asBytes(probes.GetMachineUuidBytes()));
    machine->set_total_memory(static_cast<std::int64_t>(probes.GetTotalMemory()));
    // A separate probe from GetMonitors, so the count is not derived from the monitors added by
    // fillDevices.
    machine->set_monitor_count(static_cast<std::int32_t>(probes.GetMonitorCount()));
    machine->set_battery_detection(ToSchemaBatteryDetection(probes.GetBatteryStatus()));
    fillCpu(machine->mutable_cpu(), probes);
    fillVm(machine->mutable_vm(), probes);
    fillDevices(machine, probes);
}

} // namespace

// Also printed in the report's PROCESS node. Keep the major.minor.patch form, because fillVersion
// parses this text without looking at the result.
std::string GetLibraryVersion()
{
    return "2.1.4";
}

bool WriteSystemInformation(std::ostream& out)
{
    return WriteSystemInformation(out, SystemProbes());
}

bool WriteSystemInformation(std::ostream& out, const SystemProbes& probes)
{
    // Filled in a fixed order, each probe asked when its row is reached; a
    // range error leaves the message unwritten.
    platform::Information information;
    *information.mutable_timestamp() = google::protobuf::util::TimeUtil::GetCurrentTime();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Superseded by process.bitness, still filled for readers of the old field.
    information.set_process_bitness(ToSchemaBitness(probes.GetProcessBitness()));
#pragma GCC diagnostic pop
    fillVersion(information.mutable_version());

    platform::Process* process = information.mutable_process();
    process->set_bitness(ToSchemaBitness(probes.GetProcessBitness()));
    process->set_running_under_rosetta(probes.IsRunningUnderRosetta());

    fillOs(information.mutable_os(), probes);
    fillMachine(information.mutable_machine(), probes);

    // A false result comes from here alone; converter failures leave by exception. When the stream
    // fails partway, part of the message may already have been written.
    return information.SerializeToOstream(&out);
}

} // namespace hwinfo
