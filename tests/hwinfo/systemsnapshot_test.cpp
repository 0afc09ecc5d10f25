/*
 * Checks the protobuf message that WriteSystemInformation serialises to a stream. The tests feed
 * it fixture probes, parse the bytes back and compare the result with a message written in text
 * format, after removing the time stamp, which differs on each run. Others fix the order of probe
 * calls, the refusal of enum numbers the schema lacks and the result for a broken stream. The last
 * test uses the real probes and expects a 64-bit x86 Linux machine.
 */
#include "fixtureprobes.h"
#include "systemsnapshot.h"

#include "vyr_launcher/orbel.pb.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

using google::protobuf::util::TimeUtil;

namespace {

// EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning void.
// After a failure the caller still gets a message, perhaps a partial one.
platform::Information parsed(const std::string& bytes)
{
    platform::Information information;
    EXPECT_TRUE(information.ParseFromString(bytes));
    return information;
}

platform::Information fromText(const std::string& text)
{
    platform::Information information;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &information)) << text;
    return information;
}

// Compares field by field, with lists in order. A submessage that is present but empty counts as
// different from one that is absent, which the test without devices relies on. The differences
// become the failure text.
testing::AssertionResult sameSnapshot(const platform::Information& expected, const platform::Information& actual)
{
    std::string differences;
    google::protobuf::util::MessageDifferencer differencer;
    // Has to be set before Compare, which is what fills the string.
    differencer.ReportDifferencesToString(&differences);
    if (differencer.Compare(expected, actual))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << differences;
}

TEST(SystemSnapshot, WritesEveryProbeAnswerIntoItsField)
{
    const FixtureProbes machine = workstation();
    // Taken before and after the write to bracket the time stamp, which cannot be known in
    // advance.
    const auto before = TimeUtil::GetCurrentTime();
    std::ostringstream out;
    ASSERT_TRUE(hwinfo::WriteSystemInformation(out, machine));
    const auto after = TimeUtil::GetCurrentTime();

    platform::Information snapshot = parsed(out.str());
    EXPECT_TRUE(snapshot.has_timestamp());
    EXPECT_LE(before, snapshot.timestamp());
    EXPECT_LE(snapshot.timestamp(), after);
    // Checked above and then removed, since the expected message has no time stamp and would
    // otherwise never match.
    snapshot.clear_timestamp();

    // Drive types swap numbers between library and schema; the GPU driver
    // texts come from differently named fields.
    const platform::Information expected = fromText(R"pb(
        version { major: 2 minor: 1 patch: 4 }
        process_bitness: BITNESS_64
        process { bitness: BITNESS_64 running_under_rosetta: false }
        os {
          type: UNKNOWN
          name: "Debian GNU/Linux 12 (bookworm)"
          bitness: BITNESS_64
          major_version: "12" minor_version: "8" build_number: "0"
          kernel_version: "6.1.0-28-amd64"
          username: "ada"
          user_locale: "en_GB.UTF-8"
          is_remote_session: false
          streaming_service { provider: PROVIDER_INTEL }
          graphics_apis {
            metal_supported: false
            vulkan_supported: true
            vulkan_highest_supported_version: "1.3"
            d3d_highest_supported_version: "NONE"
          }
          wine { }
        }
        machine {
          name: "forge"
          model: "Precision 5820"
          uuid: "LLED\000B5\020\200R\267\300OM72"
          total_memory: 34359738368
          monitor_count: 2
          battery_detection: BATTERY_NOT_DETECTED
          cpu {
            bitness: BITNESS_64
            logical_core_count: 12
            brand: "Intel(R) Xeon(R) W-2135 CPU @ 3.70GHz"
            vendor: "GenuineIntel"
            model: 5
            stepping: 4
            architecture: ARCHITECTURE_X86_64
            frequency: 4500
            extensions: ["AES", "AVX", "AVX2"]
          }
          vm {
            is_suspected_vm: true
            has_hypervisor_bit: true
            hypervisor_name: "KVMKVMKVM"
            is_hypervisor_guest_os: false
            has_vm_execution_timing: false
          }
          monitors {
            name: "DELL U2720Q" horizontal_resolution: 3840 vertical_resolution: 2160
            bits_per_color: 10 refresh_rate: 60 dpi_scaling_percent: 150
          }
          monitors {
            horizontal_resolution: 1920 vertical_resolution: 1080
            bits_per_color: 8 refresh_rate: 59 dpi_scaling_percent: 100
          }
          gpus {
            description: "Quadro P2000" vendor_id: 4318 device_id: 7216 revision: 161
            video_memory: 5368709120 core_count: 1024
            driver { date: "2024-06-05" vendor: "NVIDIA" version: "535.183.01" }
          }
          network_adapters { name: "eno1" mac_address: "\244\273m\000\001\377" }
          network_adapters { name: "usb0" uuid: "\007" }
          hard_drives { name: "Samsung SSD 970 EVO Plus 500GB" drive_type: DRIVETYPE_SSD size: 500107862016 }
          hard_drives { name: "WDC WD40EFRX" drive_type: DRIVETYPE_HDD size: 4000787030016 }
        }
    )pb");
    // Identifiers that the report prints as text are raw bytes here, written as escapes above. The
    // usb0 adapter has no mac_address in the expected message, although the report shows its
    // five-byte address; the second monitor's empty name is likewise left out.
    EXPECT_TRUE(sameSnapshot(expected, snapshot));
}

TEST(SystemSnapshot, AsksEachProbeOnceInRowOrder)
{
    // The probes record each call by name, so the list shows the order in which the snapshot asks
    // for its answers. GetProcessBitness comes twice because two fields hold it, process_bitness
    // and process.bitness.
    const FixtureProbes machine = workstation();
    std::ostringstream out;
    ASSERT_TRUE(hwinfo::WriteSystemInformation(out, machine));

    // The virtual-machine verdict runs the timing measurement that the
    // timing answer then reads, so it must come first.
    const std::vector<std::string> rows = {
        "GetProcessBitness", "GetProcessBitness", "IsRunningUnderRosetta",
        "GetOsType", "GetOsVersionString", "GetOsBitness",
        "GetOsMajorVersion", "GetOsMinorVersion", "GetOsBuildNumber",
        "GetKernelVersion", "GetUsername", "GetUserLocale", "IsRemoteSession",
        "GetStreamingServiceProvider", "IsMetalSupported", "GetVulkanSupport",
        "GetD3DHighestSupportedVersion", "GetWineVersion", "GetWineHostOs",
        "GetMachineName", "GetMachineModel", "GetMachineUuidBytes", "GetTotalMemory",
        "GetMonitorCount", "GetBatteryStatus", "GetCpuInfo",
        "IsSuspectedVm", "HasHypervisorBit", "GetHypervisorName", "IsHyperVGuestOs", "HasVmExecutionTiming",
        "GetMonitors", "GetGpus", "GetNetworkAdapters", "GetHardDrives",
    };
    // The whole list is compared, so an added, dropped or repeated call fails as well as a moved
    // one.
    EXPECT_EQ(machine.calls, rows);
}

TEST(SystemSnapshot, MachineWithoutDevicesKeepsItsListsEmptyButItsMessagesPresent)
{
    // Default probes report no devices and leave the other answers at their defaults, so the
    // submessages are expected present but empty. The version is still filled in, as none of the
    // probes supplies it.
    const FixtureProbes bare;
    std::ostringstream out;
    ASSERT_TRUE(hwinfo::WriteSystemInformation(out, bare));

    platform::Information snapshot = parsed(out.str());
    snapshot.clear_timestamp();
    EXPECT_TRUE(sameSnapshot(fromText(R"pb(
        version { major: 2 minor: 1 patch: 4 }
        process { }
        os { streaming_service { } graphics_apis { } wine { } }
        machine { cpu { } vm { } }
    )pb"),
                             snapshot));
}

// One row: a label for the output, the change that puts a bad number into the probes, and the
// exact message of the exception it must cause.
struct RangeCase {
    const char* probe;
    std::function<void(FixtureProbes&)> answer;
    const char* error;
};

// Prints the label in place of the raw bytes of the struct, a std::function among them.
void PrintTo(const RangeCase& c, std::ostream* out)
{
    *out << c.probe;
}

class SnapshotRangeTest : public testing::TestWithParam<RangeCase>
{
};

TEST_P(SnapshotRangeTest, RefusesAValueTheSchemaCannotNameAndWritesNothing)
{
    // The workstation is valid as it stands, so only the changed answer can cause the exception.
    FixtureProbes machine = workstation();
    GetParam().answer(machine);
    std::ostringstream out;
    try {
        hwinfo::WriteSystemInformation(out, machine);
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // and fails the test through GoogleTest.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), GetParam().error);
    }
    // The refusal must come before the first byte is written, so a reader never finds half a
    // snapshot.
    EXPECT_TRUE(out.str().empty());
}

// Each enum is tried with the first number past its last value, and the OS type also with -1. The
// drive row spoils the last drive, so a valid one has already been converted when the exception
// comes and the stream must still be empty.
INSTANTIATE_TEST_SUITE_P(
    Probes, SnapshotRangeTest,
    testing::Values(
        RangeCase{"os type 4", [](FixtureProbes& m) { m.osType = static_cast<hwinfo::OsType>(4); }, "Invalid osType"},
        RangeCase{"os type -1", [](FixtureProbes& m) { m.osType = static_cast<hwinfo::OsType>(-1); }, "Invalid osType"},
        RangeCase{"streaming provider 3",
                  [](FixtureProbes& m) { m.streamingServiceProvider = static_cast<hwinfo::StreamingProvider>(3); },
                  "Invalid streaming service type"},
        RangeCase{"battery status 3", [](FixtureProbes& m) { m.batteryStatus = static_cast<hwinfo::BatteryStatus>(3); },
                  "Invalid battery status"},
        RangeCase{"cpu architecture 5",
                  [](FixtureProbes& m) { m.cpuInfo.architecture = static_cast<hwinfo::CpuArchitecture>(5); },
                  "Invalid CPU architecture"},
        RangeCase{"second drive type 3",
                  [](FixtureProbes& m) { m.hardDrives.back().type = static_cast<hwinfo::DriveType>(3); },
                  "Invalid hard drive type"}));

TEST(SystemSnapshot, ReportsAStreamThatCannotBeWritten)
{
    std::ostringstream out;
    // The stream is broken before the call. The failure has to come back as false, not as an
    // exception.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(hwinfo::WriteSystemInformation(out, workstation()));
}

TEST(SystemSnapshot, DescribesThisLinuxMachineWithTheRealProbes)
{
    std::ostringstream out;
    ASSERT_TRUE(hwinfo::WriteSystemInformation(out));
    const platform::Information snapshot = parsed(out.str());

    // The same version stands in the expected messages above and in the report test's PROCESS
    // node, so a new library version has to be entered in all of them.
    EXPECT_EQ(hwinfo::GetLibraryVersion(), "2.1.4");
    EXPECT_EQ(snapshot.version().major(), 2u);
    EXPECT_EQ(snapshot.version().minor(), 1u);
    EXPECT_EQ(snapshot.version().patch(), 4u);
    // The schema has no value for Linux, and naming another system would be false.
    EXPECT_EQ(snapshot.os().type(), platform::OS_Kind_UNKNOWN);
    // This and the architecture check below hold only for a 64-bit x86 build.
    EXPECT_EQ(snapshot.process().bitness(), platform::BITNESS_64);
    EXPECT_EQ(snapshot.os().bitness(), platform::BITNESS_64);
    EXPECT_FALSE(snapshot.process().running_under_rosetta());
    EXPECT_FALSE(snapshot.os().is_remote_session());
    EXPECT_EQ(snapshot.os().graphics_apis().d3d_highest_supported_version(), "NONE");
    EXPECT_TRUE(snapshot.os().wine().version().empty());
    EXPECT_EQ(snapshot.machine().cpu().architecture(), platform::Machine_CPU_Architecture_ARCHITECTURE_X86_64);
    EXPECT_EQ(snapshot.machine().cpu().bitness(), platform::BITNESS_64);
}

} // namespace
