/*
 * Feeds the processor probe with CpuidTable answers and cpufreq files in a FixtureTree, then
 * compares the texts, numbers and feature names it derives. The highest leaf numbers in leaf 0 and
 * leaf 0x80000000 set the limits: data beyond them stays in the table but must not show in the
 * result. Feature names depend on the vendor text as well as on the register bits. The last test
 * asks the processor it runs on, so it needs an x86-64 machine.
 */
#include "cpuprobe.h"

#include "cpuidtable.h"
#include "fixturetree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

using hwinfo::CpuidRegisters;

namespace {

constexpr std::uint32_t kAllBits = 0xFFFFFFFFu;

// Kept in ascending byte order, as the tests compare whole vectors and a name in another place
// would fail them. For example "SSE4.2" comes before "SSE4a" because '.' sorts before 'a'.
const std::vector<std::string> kEveryName = {
    "3DNOW", "3DNOWEXT", "ABM", "ADX", "AES", "AVX", "AVX2", "AVX512CD", "AVX512ER", "AVX512F",
    "AVX512PF", "BMI1", "BMI2", "CLFSH", "CMPXCHG16B", "CX8", "ERMS", "F16C", "FMA", "FSGSBASE",
    "FXSR", "HLE", "INVPCID", "LAHF", "LZCNT", "MMX", "MMXEXT", "MONITOR", "MOVBE", "MSR",
    "OSXSAVE", "PCLMULQDQ", "POPCNT", "PREFETCHWT1", "RDRAND", "RDSEED", "RDTSCP", "RTM", "SEP",
    "SHA", "SSE", "SSE2", "SSE3", "SSE4.1", "SSE4.2", "SSE4a", "SSSE3", "SYSCALL", "TBM", "XOP",
    "XSAVE"};
// Names expected only when the vendor text is exactly "GenuineIntel"; other vendors lose them even
// with the bit set.
const std::set<std::string> kIntelOnly = {"HLE", "LZCNT", "RDTSCP", "RTM", "SYSCALL"};
const std::set<std::string> kAmdOnly = {"3DNOW", "3DNOWEXT", "ABM", "MMXEXT", "SSE4a", "TBM", "XOP"};

// Copies kEveryName without the names in either set, so the order of the list is kept. One set
// gives the list for a vendor with names of its own, both sets the list for a vendor that has
// none.
std::vector<std::string> EveryNameBut(const std::set<std::string>& left, const std::set<std::string>& right = {})
{
    std::vector<std::string> names;
    for (const std::string& name : kEveryName) {
        if (!left.count(name) && !right.count(name))
            names.push_back(name);
    }
    return names;
}

// Every feature word set, with all the leaves that carry them.
CpuidTable EveryFeature(const std::string& vendor)
{
    CpuidTable cpu;
    // The highest standard leaf is 0xD, so leaves 1 and 7 are both within the limit. A test that
    // wants them out of reach lowers eax of leaf 0 afterwards.
    cpu.Vendor(vendor, 0xD);
    cpu.Set(1, {0, 0, kAllBits, kAllBits});
    cpu.Set(7, {0, kAllBits, kAllBits, kAllBits});
    // Without this entry the table would answer zero for the highest extended leaf, and the bits
    // of 0x80000001 would count as out of reach.
    cpu.Set(0x80000000u, {0x80000008u, 0, 0, 0});
    cpu.Set(0x80000001u, {0, 0, kAllBits, kAllBits});
    return cpu;
}

} // namespace

TEST(CpuProbe, VendorAndBrandTextsAreTrimmedOfBlanksAndNulFilling)
{
    CpuidTable cpu;
    cpu.Vendor("GenuineIntel", 0x16);
    cpu.Set(0x80000000u, {0x80000008u, 0, 0, 0});
    // Seven blanks and 40 characters make 47 bytes, so CpuidTable adds one NUL to reach 48. Both
    // ends therefore have something to trim.
    cpu.Brand("       Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz");

    EXPECT_EQ(hwinfo::GetCpuVendor(cpu), "GenuineIntel");
    EXPECT_EQ(hwinfo::GetCpuBrand(cpu), "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz");

    CpuidTable shortVendor;
    // Nine characters leave three NUL bytes in the 12-byte vendor field, which must not end up in
    // the string.
    shortVendor.Vendor("KVMKVMKVM", 1);
    EXPECT_EQ(hwinfo::GetCpuVendor(shortVendor), "KVMKVMKVM");
}

TEST(CpuProbe, HighestExtendedLeafDecidesBrandAndBitness)
{
    struct Case {
        std::uint32_t highestExtended;
        bool longMode;
        std::string brand;
        int bitness;
    };
    // The brand needs all three leaves up to 0x80000004, the bitness only 0x80000001. With
    // 0x80000003 as the highest leaf the brand is therefore empty while the bitness is still 64.
    const Case cases[] = {
        {0x80000008u, true, "AMD Ryzen 7 5800X 8-Core Processor", 64},
        // Brand leaves missing, yet 0x80000001 still tells the bitness.
        {0x80000003u, true, "", 64},
        {0x80000004u, false, "AMD Ryzen 7 5800X 8-Core Processor", 32},
        // 0x80000001 is beyond the highest leaf: its long-mode bit is not trusted.
        {0x80000000u, true, "", 32},
        // A processor without extended leaves answers below 0x80000000.
        {0x0000000Du, true, "", 32},
    };
    for (const Case& c : cases) {
        CpuidTable cpu;
        cpu.Vendor("AuthenticAMD", 0x10);
        cpu.Set(0x80000000u, {c.highestExtended, 0, 0, 0});
        // Bit 29 of edx is the long-mode flag. It and the brand are put in the table whatever the
        // highest leaf is, so only the limit can keep them out of the result.
        cpu.Set(0x80000001u, {0, 0, 0, c.longMode ? 1u << 29 : 0u});
        cpu.Brand("AMD Ryzen 7 5800X 8-Core Processor");

        // The root does not exist, so no cpufreq file of the machine running the test can play a
        // part.
        const hwinfo::CpuInfo info = hwinfo::GetCpuInfo(cpu, "/nonexistent");
        SCOPED_TRACE(testing::Message() << std::hex << c.highestExtended);
        EXPECT_EQ(hwinfo::GetCpuBrand(cpu), c.brand);
        EXPECT_EQ(info.brand, c.brand);
        EXPECT_EQ(info.bitness, c.bitness);
    }
}

TEST(CpuProbe, VendorBoundExtensionsFollowTheVendor)
{
    struct Case {
        std::string vendor;
        std::vector<std::string> expected;
    };
    // The feature bits are the same in each case, so only the vendor text can make the lists
    // differ. "genuineintel" is treated as an unknown vendor and gets neither the Intel nor the
    // AMD names.
    const Case cases[] = {
        {"GenuineIntel", EveryNameBut(kAmdOnly)},
        {"AuthenticAMD", EveryNameBut(kIntelOnly)},
        {"HygonGenuine", EveryNameBut(kAmdOnly, kIntelOnly)},
        // Only the exact texts count.
        {"genuineintel", EveryNameBut(kAmdOnly, kIntelOnly)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor);
        const CpuidTable cpu = EveryFeature(c.vendor);
        EXPECT_EQ(hwinfo::GetCpuExtensions(cpu), c.expected);

        const hwinfo::CpuFeatureRegisters registers = hwinfo::ReadCpuFeatureRegisters(cpu);
        EXPECT_EQ(registers.is_intel, c.vendor == "GenuineIntel");
        EXPECT_EQ(registers.is_amd, c.vendor == "AuthenticAMD");
    }
}

TEST(CpuProbe, EachNameReadsItsOwnRegisterWord)
{
    // One bit in one word at a time, so a name read from the wrong word or
    // bit shows up.
    enum Where { Leaf1Ecx, Leaf1Edx, Leaf7Ebx, Leaf7Ecx, ExtEcx, ExtEdx };
    struct Case {
        const char* vendor;
        Where where;
        unsigned bit;
        std::vector<std::string> expected;
    };
    // Some bits change meaning with the vendor: bit 5 of the extended ecx is LZCNT for Intel, ABM
    // for AMD and nothing for CentaurHauls. An empty list means that the bit must yield no name at
    // all.
    const Case cases[] = {
        {"GenuineIntel", ExtEcx, 5, {"LZCNT"}},
        {"AuthenticAMD", ExtEcx, 5, {"ABM"}},
        {"CentaurHauls", ExtEcx, 5, {}},
        {"GenuineIntel", Leaf7Ebx, 0, {"FSGSBASE"}},
        {"GenuineIntel", Leaf7Ecx, 0, {"PREFETCHWT1"}},
        {"GenuineIntel", Leaf1Ecx, 0, {"SSE3"}},
        {"GenuineIntel", ExtEcx, 0, {"LAHF"}},
        {"GenuineIntel", Leaf1Edx, 26, {"SSE2"}},
        {"GenuineIntel", ExtEdx, 11, {"SYSCALL"}},
        {"AuthenticAMD", ExtEdx, 11, {}},
        {"AuthenticAMD", ExtEdx, 31, {"3DNOW"}},
        {"AuthenticAMD", ExtEcx, 6, {"SSE4a"}},
        {"GenuineIntel", Leaf1Ecx, 31, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vendor << " word " << c.where << " bit " << c.bit);
        CpuidTable cpu;
        // 7 is the lowest limit that still lets leaf 7 be read, just as 0x80000001 is for the
        // extended word below.
        cpu.Vendor(c.vendor, 7);
        cpu.Set(0x80000000u, {0x80000001u, 0, 0, 0});
        const std::uint32_t word = 1u << c.bit;
        switch (c.where) {
        // At() creates the leaf with zero registers when it is missing, so the one bit set here is
        // the only feature bit in the table.
        case Leaf1Ecx: cpu.At(1).ecx = word; break;
        case Leaf1Edx: cpu.At(1).edx = word; break;
        case Leaf7Ebx: cpu.At(7).ebx = word; break;
        case Leaf7Ecx: cpu.At(7).ecx = word; break;
        case ExtEcx: cpu.At(0x80000001u).ecx = word; break;
        case ExtEdx: cpu.At(0x80000001u).edx = word; break;
        }
        EXPECT_EQ(hwinfo::GetCpuExtensions(cpu), c.expected);
    }
}

TEST(CpuProbe, LeavesBeyondTheHighestOneAreNotRead)
{
    CpuidTable leaf6 = EveryFeature("GenuineIntel");
    // Only the limit changes. Leaf 7 keeps all its bits, so a probe that ignored the limit would
    // report its names.
    leaf6.At(0).eax = 6;
    const std::vector<std::string> names = hwinfo::GetCpuExtensions(leaf6);
    for (const char* leaf7Name : {"ADX", "AVX2", "BMI1", "BMI2", "ERMS", "SHA", "RDSEED", "PREFETCHWT1"})
        EXPECT_EQ(std::count(names.begin(), names.end(), leaf7Name), 0) << leaf7Name;
    // A missing name could also come from a leaf read and thrown away, so the record of asked
    // leaves is checked too.
    EXPECT_FALSE(leaf6.WasAsked(7));
    EXPECT_EQ(std::count(names.begin(), names.end(), "SSE2"), 1);

    CpuidTable noStandard = EveryFeature("GenuineIntel");
    // Both limits now name just the leaf that holds them, so neither leaf 1 nor 0x80000001 may be
    // asked and no name is left.
    noStandard.At(0).eax = 0;
    noStandard.At(0x80000000u).eax = 0x80000000u;
    EXPECT_TRUE(hwinfo::GetCpuExtensions(noStandard).empty());
    EXPECT_FALSE(noStandard.WasAsked(1));
    EXPECT_FALSE(noStandard.WasAsked(0x80000001u));
}

TEST(CpuProbe, ModelAndSteppingAreTheBaseFieldsOfLeafOne)
{
    CpuidTable cpu;
    cpu.Vendor("GenuineIntel", 0x16);
    // Family 6, extended model 9, model 0xE, stepping 0xA.
    cpu.Set(1, {0x000906EAu, 0, 0, 0});
    hwinfo::CpuInfo info = hwinfo::GetCpuInfo(cpu, "/nonexistent");
    // The extended model is not added in: 0x906EA gives 0xE from bits 4 to 7, not 0x9E, and
    // stepping 0xA from bits 0 to 3.
    EXPECT_EQ(info.model, 0xE);
    EXPECT_EQ(info.stepping, 0xA);
    EXPECT_EQ(info.vendor, "GenuineIntel");
    EXPECT_EQ(info.architecture, hwinfo::CpuArchitecture::X86_64);
    EXPECT_EQ(info.logical_core_count, static_cast<std::int32_t>(std::thread::hardware_concurrency()));

    // Leaf 1 is now beyond the highest leaf, so model and stepping must be zero although the table
    // still holds 0x906EA.
    cpu.At(0).eax = 0;
    info = hwinfo::GetCpuInfo(cpu, "/nonexistent");
    EXPECT_EQ(info.model, 0);
    EXPECT_EQ(info.stepping, 0);
}

TEST(CpuProbe, FrequencyIsTheHighestCpufreqLimitInWholeMegahertz)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::uint32_t expected;
    };
    const std::string cpu = "/sys/devices/system/cpu/";
    // The files hold kilohertz, divided by 1000 without rounding: 2999999 gives 2999.
    // 4294967296000 gives 4294967296, one more than 32 bits hold, and must become 0 instead of
    // wrapping round. The 9000000 in the folders that are no cores is above cpu0's 1000000, so
    // counting them would change the answer.
    const Case cases[] = {
        {"fastest core wins", {{"cpu0", "3700000\n"}, {"cpu1", "4700000\n"}, {"cpu12", "2400000\n"}}, 4700},
        {"remainder dropped", {{"cpu0", "2999999\n"}}, 2999},
        {"leading digits only", {{"cpu0", "3600000 kHz\n"}}, 3600},
        {"not a number", {{"cpu0", "fast\n"}}, 0},
        {"empty", {{"cpu0", ""}}, 0},
        {"beyond 64 bits", {{"cpu0", "99999999999999999999999\n"}}, 0},
        {"beyond 32-bit megahertz", {{"cpu0", "4294967296000\n"}}, 0},
        {"unreadable core ignored", {{"cpu0", "bad"}, {"cpu1", "1800000"}}, 1800},
        // Policy folders and other names beside the cores are not processors.
        {"only cpuN folders", {{"cpufreq/policy0", "9000000"}, {"cpuidle", "9000000"}, {"cpu0", "1000000"}}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        for (const auto& [folder, content] : c.files)
            tree.write(cpu + folder + "/cpufreq/cpuinfo_max_freq", content);
        EXPECT_EQ(hwinfo::GetCpuFrequencyMhz(tree.root()), c.expected);
    }

    // A core folder without a cpufreq file is no error: the frequency is 0, as it is for a root
    // that does not exist.
    FixtureTree withoutCpufreq;
    withoutCpufreq.folder(cpu + "cpu0");
    EXPECT_EQ(hwinfo::GetCpuFrequencyMhz(withoutCpufreq.root()), 0u);
    EXPECT_EQ(hwinfo::GetCpuFrequencyMhz("/nonexistent"), 0u);

    FixtureTree withFrequency;
    withFrequency.write(cpu + "cpu0/cpufreq/cpuinfo_max_freq", "3200000\n");
    // GetCpuInfo joins two sources here, the features from the table and the frequency from the
    // tree.
    EXPECT_EQ(hwinfo::GetCpuInfo(EveryFeature("GenuineIntel"), withFrequency.root()).frequency_mhz, 3200u);
}

TEST(CpuProbe, ThisMachinesProcessorAnswers)
{
    const hwinfo::CpuInfo info = hwinfo::GetCpuInfo();
    EXPECT_EQ(info.bitness, 64);
    EXPECT_FALSE(info.vendor.empty());
    EXPECT_EQ(info.architecture, hwinfo::CpuArchitecture::X86_64);
    // Every x86-64 processor has SSE2, so a wrong register order shows here.
    EXPECT_EQ(std::count(info.extensions.begin(), info.extensions.end(), "SSE2"), 1);
    // The vendor read alone and the one inside CpuInfo must agree on the real processor as well.
    EXPECT_EQ(info.vendor, hwinfo::GetCpuVendor());
}
