/*
 * Describes the processor from two sources: CPUID answers for vendor, brand, model and extensions,
 * and sysfs files for the maximum frequency. Each CPUID reader asks for the highest supported leaf
 * before it relies on a later one. Feature words are first collected into one register set, then
 * matched against a table that gives each extension's word, bit and vendor. GetCpuInfo() gathers
 * all the results, and the source and root passed in let callers substitute other CPUID answers or
 * another file tree.
 */
#include "cpuprobe.h"

#include "sysfsfiles.h"
#include "utilities.h"

#include <algorithm>
#include <thread>

namespace hwinfo {

namespace {

// The extended leaves have their own range: this leaf returns the highest supported one in EAX,
// just as leaf 0 does for the standard range.
constexpr std::uint32_t kExtendedRangeLeaf = 0x80000000u;
constexpr std::uint32_t kExtendedFeatureLeaf = 0x80000001u;
constexpr std::uint32_t kLastBrandLeaf = 0x80000004u;
constexpr std::uint32_t kLongModeBit = 29;

bool BitSet(std::uint32_t word, unsigned bit)
{
    return ((word >> bit) & 1u) != 0;
}

// Names the register word a table row tests; a new enumerator also needs a case in WordOf().
enum class Word { Leaf1Ecx, Leaf1Edx, Leaf7Ebx, Leaf7Ecx, Ext1Ecx, Ext1Edx };
enum class Vendor { Any, Intel, Amd };

// One table row: the extension is reported when the bit, counted from 0 at the low end, is set in
// the word and the vendor condition holds.
struct Extension {
    const char* name;
    Word word;
    unsigned bit;
    Vendor only;
};

// Alphabetical, digits first: the order callers see.
constexpr Extension kExtensions[] = {
    {"3DNOW", Word::Ext1Edx, 31, Vendor::Amd},
    {"3DNOWEXT", Word::Ext1Edx, 30, Vendor::Amd},
    {"ABM", Word::Ext1Ecx, 5, Vendor::Amd},
    {"ADX", Word::Leaf7Ebx, 19, Vendor::Any},
    {"AES", Word::Leaf1Ecx, 25, Vendor::Any},
    {"AVX", Word::Leaf1Ecx, 28, Vendor::Any},
    {"AVX2", Word::Leaf7Ebx, 5, Vendor::Any},
    {"AVX512CD", Word::Leaf7Ebx, 28, Vendor::Any},
    {"AVX512ER", Word::Leaf7Ebx, 27, Vendor::Any},
    {"AVX512F", Word::Leaf7Ebx, 16, Vendor::Any},
    {"AVX512PF", Word::Leaf7Ebx, 26, Vendor::Any},
    {"BMI1", Word::Leaf7Ebx, 3, Vendor::Any},
    {"BMI2", Word::Leaf7Ebx, 8, Vendor::Any},
    {"CLFSH", Word::Leaf1Edx, 19, Vendor::Any},
    {"CMPXCHG16B", Word::Leaf1Ecx, 13, Vendor::Any},
    {"CX8", Word::Leaf1Edx, 8, Vendor::Any},
    {"ERMS", Word::Leaf7Ebx, 9, Vendor::Any},
    {"F16C", Word::Leaf1Ecx, 29, Vendor::Any},
    {"FMA", Word::Leaf1Ecx, 12, Vendor::Any},
    {"FSGSBASE", Word::Leaf7Ebx, 0, Vendor::Any},
    {"FXSR", Word::Leaf1Edx, 24, Vendor::Any},
    {"HLE", Word::Leaf7Ebx, 4, Vendor::Intel},
    {"INVPCID", Word::Leaf7Ebx, 10, Vendor::Any},
    {"LAHF", Word::Ext1Ecx, 0, Vendor::Any},
    // The same bit as "ABM": each vendor names it its own way.
    {"LZCNT", Word::Ext1Ecx, 5, Vendor::Intel},
    {"MMX", Word::Leaf1Edx, 23, Vendor::Any},
    {"MMXEXT", Word::Ext1Edx, 22, Vendor::Amd},
    {"MONITOR", Word::Leaf1Ecx, 3, Vendor::Any},
    {"MOVBE", Word::Leaf1Ecx, 22, Vendor::Any},
    {"MSR", Word::Leaf1Edx, 5, Vendor::Any},
    {"OSXSAVE", Word::Leaf1Ecx, 27, Vendor::Any},
    {"PCLMULQDQ", Word::Leaf1Ecx, 1, Vendor::Any},
    {"POPCNT", Word::Leaf1Ecx, 23, Vendor::Any},
    {"PREFETCHWT1", Word::Leaf7Ecx, 0, Vendor::Any},
    {"RDRAND", Word::Leaf1Ecx, 30, Vendor::Any},
    {"RDSEED", Word::Leaf7Ebx, 18, Vendor::Any},
    {"RDTSCP", Word::Ext1Edx, 27, Vendor::Intel},
    {"RTM", Word::Leaf7Ebx, 11, Vendor::Intel},
    {"SEP", Word::Leaf1Edx, 11, Vendor::Any},
    {"SHA", Word::Leaf7Ebx, 29, Vendor::Any},
    {"SSE", Word::Leaf1Edx, 25, Vendor::Any},
    {"SSE2", Word::Leaf1Edx, 26, Vendor::Any},
    {"SSE3", Word::Leaf1Ecx, 0, Vendor::Any},
    {"SSE4.1", Word::Leaf1Ecx, 19, Vendor::Any},
    {"SSE4.2", Word::Leaf1Ecx, 20, Vendor::Any},
    {"SSE4a", Word::Ext1Ecx, 6, Vendor::Amd},
    {"SSSE3", Word::Leaf1Ecx, 9, Vendor::Any},
    {"SYSCALL", Word::Ext1Edx, 11, Vendor::Intel},
    {"TBM", Word::Ext1Ecx, 21, Vendor::Amd},
    {"XOP", Word::Ext1Ecx, 11, Vendor::Amd},
    {"XSAVE", Word::Leaf1Ecx, 26, Vendor::Any},
};

std::uint32_t WordOf(const CpuFeatureRegisters& registers, Word word)
{
    switch (word) {
    case Word::Leaf1Ecx: return registers.leaf1_ecx;
    case Word::Leaf1Edx: return registers.leaf1_edx;
    case Word::Leaf7Ebx: return registers.leaf7_ebx;
    case Word::Leaf7Ecx: return registers.leaf7_ecx;
    case Word::Ext1Ecx: return registers.ext1_ecx;
    case Word::Ext1Edx: return registers.ext1_edx;
    }
    return 0;
}

bool VendorAllows(const CpuFeatureRegisters& registers, Vendor only)
{
    switch (only) {
    case Vendor::Any: return true;
    case Vendor::Intel: return registers.is_intel;
    case Vendor::Amd: return registers.is_amd;
    }
    return false;
}

std::uint32_t HighestStandardLeaf(const CpuidSource& cpu)
{
    return cpu.Query(0).eax;
}

std::uint32_t HighestExtendedLeaf(const CpuidSource& cpu)
{
    return cpu.Query(kExtendedRangeLeaf).eax;
}

std::int32_t GetBitness(const CpuidSource& cpu)
{
    // The range check must come first, because some processors answer an unsupported leaf with
    // another leaf's data, and bit 29 would then mean something else. Without the leaf the answer
    // is 32.
    if (HighestExtendedLeaf(cpu) >= kExtendedFeatureLeaf
        && BitSet(cpu.Query(kExtendedFeatureLeaf).edx, kLongModeBit))
        return 64;
    return 32;
}

// Bits 4-7 and 0-3 of leaf 1 EAX; the extended model and family are not
// folded in.
std::int32_t Leaf1Field(const CpuidSource& cpu, unsigned shift)
{
    if (HighestStandardLeaf(cpu) == 0)
        return 0;
    // With EAX 0x000906EA, shift 4 gives 0xE (model 14) and shift 0 gives 0xA (stepping 10).
    return static_cast<std::int32_t>((cpu.Query(1).eax >> shift) & 0xFu);
}

// cpufreq gives the limit in kHz; the remainder below a whole MHz is dropped.
std::uint32_t ProcessorMaxFrequencyMhz(const std::string& cpuFolder)
{
    const std::optional<std::uint64_t> khz
        = ParseLeadingDecimal(ReadTrimmedFileText(cpuFolder + "/cpufreq/cpuinfo_max_freq"));
    // The range check keeps the cast below from wrapping. A missing or unusable limit yields 0,
    // which cannot win the maximum in GetCpuFrequencyMhz(); 4700000 kHz yields 4700.
    if (!khz || *khz / 1000 > UINT32_MAX)
        return 0;
    return static_cast<std::uint32_t>(*khz / 1000);
}

bool IsProcessorFolderName(const std::string& name)
{
    // Accepts "cpu0" and "cpu12" but not "cpufreq", "cpuidle" or a bare "cpu": at least one
    // character must follow the prefix, and all of them must be digits.
    return name.size() > 3 && name.compare(0, 3, "cpu") == 0
        && name.find_first_not_of("0123456789", 3) == std::string::npos;
}

} // namespace

std::string GetCpuVendor(const CpuidSource& cpu)
{
    const CpuidRegisters leaf0 = cpu.Query(0);
    std::string vendor;
    // The vendor text is spread over EBX, EDX, ECX in that order, not alphabetically: "Genu",
    // "ineI", "ntel". Swapping the last two would break the comparisons in
    // ReadCpuFeatureRegisters().
    AppendRegisterText(vendor, leaf0.ebx);
    AppendRegisterText(vendor, leaf0.edx);
    AppendRegisterText(vendor, leaf0.ecx);
    TrimWhitespace(vendor);
    return vendor;
}

std::string GetCpuBrand(const CpuidSource& cpu)
{
    // The brand needs all three leaves up to kLastBrandLeaf, so a processor that stops earlier
    // gets an empty brand rather than a partial one.
    if (HighestExtendedLeaf(cpu) < kLastBrandLeaf)
        return {};
    std::string brand;
    // Three leaves of four registers with four bytes each make 48 bytes, padding included, which
    // is why trimming waits until the end.
    for (std::uint32_t leaf = 0x80000002u; leaf <= kLastBrandLeaf; ++leaf) {
        const CpuidRegisters part = cpu.Query(leaf);
        AppendRegisterText(brand, part.eax);
        AppendRegisterText(brand, part.ebx);
        AppendRegisterText(brand, part.ecx);
        AppendRegisterText(brand, part.edx);
    }
    TrimWhitespace(brand);
    return brand;
}

CpuFeatureRegisters ReadCpuFeatureRegisters(const CpuidSource& cpu)
{
    CpuFeatureRegisters registers;
    const std::string vendor = GetCpuVendor(cpu);
    // The match is exact. For a processor of another vendor both flags are false, and only the
    // rows marked Vendor::Any can be reported.
    registers.is_intel = vendor == "GenuineIntel";
    registers.is_amd = !registers.is_intel && vendor == "AuthenticAMD";

    const std::uint32_t highestStandard = HighestStandardLeaf(cpu);
    if (highestStandard != 0) {
        const CpuidRegisters leaf1 = cpu.Query(1);
        registers.leaf1_ecx = leaf1.ecx;
        registers.leaf1_edx = leaf1.edx;
    }
    // Leaf 7 lies well above leaf 1, so it needs its own check: a processor whose highest leaf is
    // 5 has leaf 1 read and leaf 7 left out.
    if (highestStandard >= 7) {
        const CpuidRegisters leaf7 = cpu.Query(7);
        registers.leaf7_ebx = leaf7.ebx;
        registers.leaf7_ecx = leaf7.ecx;
    }
    if (HighestExtendedLeaf(cpu) >= kExtendedFeatureLeaf) {
        const CpuidRegisters ext1 = cpu.Query(kExtendedFeatureLeaf);
        registers.ext1_ecx = ext1.ecx;
        registers.ext1_edx = ext1.edx;
    }
    return registers;
}

std::vector<std::string> GetCpuExtensions(const CpuidSource& cpu)
{
    const CpuFeatureRegisters registers = ReadCpuFeatureRegisters(cpu);
    std::vector<std::string> names;
    // Names come out in table order without sorting. Bit 5 of the extended ECX word matches two
    // rows, and the vendor condition picks one: "LZCNT" on Intel, "ABM" on AMD.
    for (const Extension& extension : kExtensions) {
        AddIfSupported(names, extension.name,
                       BitSet(WordOf(registers, extension.word), extension.bit)
                           && VendorAllows(registers, extension.only));
    }
    return names;
}

void AddIfSupported(std::vector<std::string>& list, const std::string& name, bool flag)
{
    if (flag)
        list.push_back(name);
}

std::uint32_t GetCpuFrequencyMhz(const std::string& root)
{
    // Hybrid designs have cores of different limits: the fastest one stands
    // for the package.
    const std::string cpus = PathUnderRoot(root, "/sys/devices/system/cpu");
    // Stays 0 when no processor folder offers a usable limit. Limits of 5200 and 3900 give 5200,
    // whatever order the folders are listed in.
    std::uint32_t highest = 0;
    for (const std::string& name : ListFolder(cpus)) {
        if (IsProcessorFolderName(name))
            highest = std::max(highest, ProcessorMaxFrequencyMhz(cpus + "/" + name));
    }
    return highest;
}

CpuInfo GetCpuInfo(const CpuidSource& cpu, const std::string& root)
{
    CpuInfo info;
    info.bitness = GetBitness(cpu);
    info.brand = GetCpuBrand(cpu);
    info.vendor = GetCpuVendor(cpu);
    info.model = Leaf1Field(cpu, 4);
    info.stepping = Leaf1Field(cpu, 0);
    // Counts the running machine's threads whatever source and root were passed in; the standard
    // library may return 0 when it cannot tell.
    info.logical_core_count = static_cast<std::int32_t>(std::thread::hardware_concurrency());
    info.extensions = GetCpuExtensions(cpu);
    info.frequency_mhz = GetCpuFrequencyMhz(root);
    info.architecture = CpuArchitecture::X86_64;
    return info;
}

} // namespace hwinfo
