#pragma once

#include "cpuidsource.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hwinfo {

// Numbering of the snapshot schema's Machine.CPU.Architecture.
enum class CpuArchitecture : int {
    Unknown = 0,
    X86 = 1,
    X86_64 = 2,
    Arm = 3,
    Arm64 = 4,
};

// Each word is 0 when the processor does not offer its leaf.
struct CpuFeatureRegisters {
    bool is_intel = false;
    bool is_amd = false;
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf1_edx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::uint32_t leaf7_ecx = 0;
    std::uint32_t ext1_ecx = 0;
    std::uint32_t ext1_edx = 0;
};

struct CpuInfo {
    std::int32_t model = 0;
    std::int32_t stepping = 0;
    std::string vendor;
    std::string brand;
    std::int32_t bitness = 0;
    std::int32_t logical_core_count = 0;
    CpuArchitecture architecture = CpuArchitecture::Unknown;
    std::vector<std::string> extensions;
    std::uint32_t frequency_mhz = 0;
};

// Every probe asks the processor afresh. The source and root parameters are
// seams for tests; callers use the defaults.
std::string GetCpuVendor(const CpuidSource& cpu = NativeCpuid());
std::string GetCpuBrand(const CpuidSource& cpu = NativeCpuid());
CpuFeatureRegisters ReadCpuFeatureRegisters(const CpuidSource& cpu = NativeCpuid());
std::vector<std::string> GetCpuExtensions(const CpuidSource& cpu = NativeCpuid());
void AddIfSupported(std::vector<std::string>& list, const std::string& name, bool flag);
// The highest cpufreq limit of any processor, 0 when the kernel exposes none.
std::uint32_t GetCpuFrequencyMhz(const std::string& root = "/");
CpuInfo GetCpuInfo(const CpuidSource& cpu = NativeCpuid(), const std::string& root = "/");

} // namespace hwinfo
