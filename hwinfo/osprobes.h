#pragma once

#include <cstdint>
#include <string>

namespace hwinfo {

// Numbering of the snapshot schema's OS.StreamingService.Provider.
enum class StreamingProvider : int {
    None = 0,
    Unknown = 1,
    Intel = 2,
};

// Probes of the operating system and the machine as a whole. They run on the
// caller's thread, keep nothing between calls and never fail towards the
// caller: what cannot be read is "" or 0. Probes that read files take the
// folder that stands for "/" so that tests can hand them a fixture tree.

// Part index (0-based) of VERSION_ID in os-release cut at ".", "0" when there
// is no such part. No VERSION_ID makes the major part "".
std::string GetOsVersionPart(std::size_t index, const std::string& root = "/");
std::string GetOsMajorVersion(const std::string& root = "/");
std::string GetOsMinorVersion(const std::string& root = "/");
std::string GetOsBuildNumber(const std::string& root = "/");

// NAME of os-release, "Linux" when it names none.
std::string GetOsName(const std::string& root = "/");
// PRETTY_NAME of os-release, "Linux" when it names none.
std::string GetOsVersionString(const std::string& root = "/");

// The kernel release of uname.
std::string GetKernelVersion();
// DMI product_name; "" on machines without DMI.
std::string GetMachineModel(const std::string& root = "/");
std::string GetMachineName();
// The account name of the effective user.
std::string GetUsername();
// The user's locale from LC_ALL, LC_MESSAGES or LANG, without its codeset:
// "de_DE.UTF-8" gives "de_DE".
std::string GetUserLocale();
// Physical memory in bytes.
std::uint64_t GetTotalMemory();
// DRM connectors whose status is "connected".
std::uint64_t GetMonitorCount(const std::string& root = "/");

// Linux runs no translated x86-64 processes.
bool IsRunningUnderRosetta();

// The environment variable "streamingservice": unset gives None, "intel" in
// any case gives Intel, anything else (also "") Unknown.
StreamingProvider GetStreamingServiceProvider();

// From the machine field of uname: 64 for "x86_64", 32 for "i386" to
// "i686", 0 for anything else or when uname fails.
int GetMachineBitness();

// A kernel parameter of /proc/sys by its dotted name ("kernel.osrelease"),
// trimmed, at most 1024 bytes; "" when it cannot be read or the name is not a
// plain dotted name.
std::string ReadSysctlString(const std::string& name, const std::string& root = "/");
// The same parameter read as a decimal 64-bit integer; 0 when it is not one.
std::int64_t ReadSysctlInt64(const std::string& name, const std::string& root = "/");

} // namespace hwinfo
