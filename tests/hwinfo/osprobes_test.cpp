/*
 * Checks the probes for operating system, machine, locale and sysctl facts, along with the
 * os-release parser behind the version and name answers. File-based probes get a temporary root,
 * with a new one for each table case so that files do not carry over. Probes that read environment
 * variables run under ScopedEnvironment, which restores the process's variables after each case.
 * The final test asks the real machine and compares with system calls or broad limits.
 */
#include "osprobes.h"
#include "osrelease.h"

#include "fixturetree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

// Sets or unsets environment variables for one test and puts them back.
class ScopedEnvironment
{
public:
    // Restores in reverse order, so that a name set twice ends with its first saved value, the one
    // from before the test.
    ~ScopedEnvironment()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    // Saves the present value before changing it. It is copied into a string at once because the
    // pointer from getenv may become invalid with the next setenv. No value means unset, which is
    // different from an empty string.
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    // One entry per call of set, in call order. An empty optional records that the variable did
    // not exist and must be removed again.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace

TEST(OsRelease, ParsesQuotedEscapedAndBareValues)
{
    // Covers the line forms one by one: blanks and a carriage return around a value are dropped,
    // as is a comment after the closing quote. Lines without a valid key are skipped, and a
    // repeated key takes its last value.
    const hwinfo::OsReleaseFields fields = hwinfo::ParseOsRelease(
        "# comment line\n"
        "\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID='12.4'\n"
        "ID=debian\n"
        "PRETTY_NAME=\"A \\\"quoted\\\" \\$name \\\\ \\n\"\n"
        "VARIANT=\"Server\" # trailing comment\n"
        "  BUILD_ID=rolling  \r\n"
        "not an assignment\n"
        "lower_case=kept\n"
        "9KEY=dropped\n"
        "BAD KEY=dropped\n"
        "EMPTY=\n"
        "ID=overridden\n");

    const hwinfo::OsReleaseFields expected = {
        {"NAME", "Debian GNU/Linux"},
        {"VERSION_ID", "12.4"},
        {"ID", "overridden"},
        // Only the shell's escapable characters lose their backslash.
        {"PRETTY_NAME", "A \"quoted\" $name \\ \\n"},
        {"VARIANT", "Server"},
        {"BUILD_ID", "rolling"},
        {"lower_case", "kept"},
        {"EMPTY", ""},
    };
    // Compares the complete maps, so a key that should have been dropped, such as 9KEY, fails the
    // test as well.
    EXPECT_EQ(fields, expected);
}

TEST(OsRelease, UnterminatedQuoteKeepsTheRestOfTheLine)
{
    const hwinfo::OsReleaseFields fields = hwinfo::ParseOsRelease("NAME=\"Open\nID=x\n");
    // The open quote ends with its line and must not swallow the ID that follows. If a key were
    // missing, at() would throw and fail the test.
    EXPECT_EQ(fields.at("NAME"), "Open");
    EXPECT_EQ(fields.at("ID"), "x");
}

TEST(OsProbes, VersionPartsNameAndPrettyNameComeFromOsRelease)
{
    // An empty optional means that the file is not created, unlike an empty string, which creates
    // an empty file. A missing major version is expected as "", but missing minor and build parts
    // as "0", and both names fall back to "Linux". Parts stay text, so 22.04 gives "04". The two
    // files are not merged: with 1.2 in /etc and 9.9.9 in the vendor copy, the build is "0", not
    // "9".
    const struct {
        const char* what;
        std::optional<std::string> etc;
        std::optional<std::string> usr_lib;
        std::string major, minor, build, name, pretty;
    } cases[] = {
        {"three parts", "VERSION_ID=\"10.15.7\"\nNAME=\"Some OS\"\nPRETTY_NAME='Some OS 10'\n", std::nullopt,
         "10", "15", "7", "Some OS", "Some OS 10"},
        {"two parts", "VERSION_ID=22.04\nNAME=Ubuntu\n", std::nullopt, "22", "04", "0", "Ubuntu", "Linux"},
        {"one part", "VERSION_ID=\"12\"\n", std::nullopt, "12", "0", "0", "Linux", "Linux"},
        {"rolling release without VERSION_ID", "NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", std::nullopt,
         "", "0", "0", "Arch Linux", "Linux"},
        {"empty file", "", std::nullopt, "", "0", "0", "Linux", "Linux"},
        {"no file at all", std::nullopt, std::nullopt, "", "0", "0", "Linux", "Linux"},
        {"only the vendor copy", std::nullopt, "VERSION_ID=3.19.1\nNAME=Alpine\n", "3", "19", "1", "Alpine",
         "Linux"},
        {"/etc wins over the vendor copy", "VERSION_ID=1.2\n", "VERSION_ID=9.9.9\n", "1", "2", "0", "Linux",
         "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureTree tree;
        if (c.etc)
            tree.write("/etc/os-release", *c.etc);
        if (c.usr_lib)
            tree.write("/usr/lib/os-release", *c.usr_lib);
        EXPECT_EQ(hwinfo::GetOsMajorVersion(tree.root()), c.major);
        EXPECT_EQ(hwinfo::GetOsMinorVersion(tree.root()), c.minor);
        EXPECT_EQ(hwinfo::GetOsBuildNumber(tree.root()), c.build);
        // Parts count from 0, so index 3 lies behind the build number and gives "0" even for a
        // version with three parts.
        EXPECT_EQ(hwinfo::GetOsVersionPart(3, tree.root()), "0");
        EXPECT_EQ(hwinfo::GetOsName(tree.root()), c.name);
        EXPECT_EQ(hwinfo::GetOsVersionString(tree.root()), c.pretty);
    }
}

TEST(OsProbes, MachineModelIsDmiProductNameAndEmptyWithoutDmi)
{
    FixtureTree tree;
    // Asked before the file exists, then again after it is written, so the answer cannot be kept
    // from the first call.
    EXPECT_EQ(hwinfo::GetMachineModel(tree.root()), "");

    tree.write("/sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 9\n");
    EXPECT_EQ(hwinfo::GetMachineModel(tree.root()), "ThinkPad X1 Carbon Gen 9");
}

TEST(OsProbes, MonitorCountCountsConnectedConnectorsOnly)
{
    FixtureTree tree;
    EXPECT_EQ(hwinfo::GetMonitorCount(tree.root()), 0u) << "no drm folder";

    // Laid out as sysfs does: links in /sys/class/drm to device folders.
    const std::string card0 = "/sys/devices/pci0000:00/0000:00:02.0/drm/card0";
    tree.write(card0 + "/card0-eDP-1/status", "connected\n");
    tree.write(card0 + "/card0-HDMI-A-1/status", "disconnected\n");
    tree.write(card0 + "/card0-DP-1/status", "connected\n");
    tree.write(card0 + "/card0-DP-2/status", "unknown\n");
    tree.folder(card0 + "/card0-DP-3"); // no status file
    tree.folder("/sys/class/drm");
    for (const char* connector : {"card0-eDP-1", "card0-HDMI-A-1", "card0-DP-1", "card0-DP-2", "card0-DP-3"})
        tree.link(std::string("/sys/class/drm/") + connector,
                  std::string("../../devices/pci0000:00/0000:00:02.0/drm/card0/") + connector);
    // The card itself is listed beside its connectors, as the kernel does, and must not be taken
    // for one.
    tree.link("/sys/class/drm/card0", "../../devices/pci0000:00/0000:00:02.0/drm/card0");
    // Not connectors, even with a status that reads "connected".
    tree.write("/sys/class/drm/renderD128/status", "connected\n");
    tree.write("/sys/class/drm/card1/status", "connected\n");
    tree.write("/sys/class/drm/version", "drm 1.1.0 20060810\n");

    EXPECT_EQ(hwinfo::GetMonitorCount(tree.root()), 2u);
}

TEST(OsProbes, StreamingServiceProviderFollowsTheEnvironment)
{
    // Unset and empty differ: no variable means None, while an empty one is set to something
    // unrecognised and gives Unknown. Letter case is ignored but blanks are not trimmed, so "intel
    // " is not Intel.
    const struct {
        std::optional<std::string> value;
        hwinfo::StreamingProvider provider;
    } cases[] = {
        {std::nullopt, hwinfo::StreamingProvider::None},
        {"", hwinfo::StreamingProvider::Unknown},
        {"INTEL", hwinfo::StreamingProvider::Intel},
        {"intel", hwinfo::StreamingProvider::Intel},
        {"intel ", hwinfo::StreamingProvider::Unknown},
        {"other", hwinfo::StreamingProvider::Unknown},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so the variable is back to its old state before the next
        // case starts.
        ScopedEnvironment environment;
        environment.set("streamingservice", c.value);
        EXPECT_EQ(hwinfo::GetStreamingServiceProvider(), c.provider) << c.value.value_or("(unset)");
    }
}

TEST(OsProbes, UserLocaleFollowsThePrecedenceOfTheLocaleVariablesWithoutCodeset)
{
    // LC_ALL wins over LC_MESSAGES, which wins over LANG. Only the part from the dot up to an "@"
    // is cut, so sr_RS.UTF-8@latin keeps its modifier and becomes sr_RS@latin.
    const struct {
        std::optional<std::string> lc_all, lc_messages, lang;
        std::string locale;
    } cases[] = {
        {std::nullopt, std::nullopt, "de_DE.UTF-8", "de_DE"},
        {std::nullopt, "fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR"},
        {"en_GB.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "en_GB"},
        {"", "", "pt_BR", "pt_BR"}, // empty counts as unset
        {std::nullopt, std::nullopt, "sr_RS.UTF-8@latin", "sr_RS@latin"},
        {std::nullopt, std::nullopt, "C.UTF-8", "C"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        ScopedEnvironment environment;
        // All three variables are set or unset in every case; otherwise the locale of whoever runs
        // the tests would leak into the result.
        environment.set("LC_ALL", c.lc_all);
        environment.set("LC_MESSAGES", c.lc_messages);
        environment.set("LANG", c.lang);
        EXPECT_EQ(hwinfo::GetUserLocale(), c.locale);
    }
}

TEST(OsProbes, SysctlReadersReadProcSysByDottedName)
{
    FixtureTree tree;
    tree.write("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    tree.write("/proc/sys/kernel/pid_max", "4194304\n");
    tree.write("/proc/sys/vm/overcommit_ratio", "-12\n");
    // The whole text has to be a number: this must read as 0, not as the leading 12.
    tree.write("/proc/sys/kernel/not_a_number", "12 34\n");
    // Gives the names that climb out of /proc/sys a real file to find, so that a probe which
    // followed them would return "1" instead of an empty string.
    tree.write("/secret", "1\n");

    EXPECT_EQ(hwinfo::ReadSysctlString("kernel.osrelease", tree.root()), "6.1.0-18-amd64");
    EXPECT_EQ(hwinfo::ReadSysctlString("kernel.missing", tree.root()), "");
    EXPECT_EQ(hwinfo::ReadSysctlInt64("kernel.pid_max", tree.root()), 4194304);
    EXPECT_EQ(hwinfo::ReadSysctlInt64("vm.overcommit_ratio", tree.root()), -12);
    EXPECT_EQ(hwinfo::ReadSysctlInt64("kernel.not_a_number", tree.root()), 0);
    EXPECT_EQ(hwinfo::ReadSysctlInt64("kernel.osrelease", tree.root()), 0);
    // A name cannot reach outside /proc/sys.
    for (const char* name : {"../../secret", "kernel/../../../secret", "kernel..osrelease", ".kernel", ""})
        EXPECT_EQ(hwinfo::ReadSysctlString(name, tree.root()), "") << name;
}

TEST(OsProbes, AnswersFromThisMachine)
{
    EXPECT_EQ(hwinfo::GetKernelVersion(), hwinfo::ReadSysctlString("kernel.osrelease"));
    EXPECT_FALSE(hwinfo::GetKernelVersion().empty());

    char host[256] = {};
    // The buffer starts zeroed and its last byte is held back, so the name is terminated even if
    // gethostname cuts it short.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(hwinfo::GetMachineName(), host);

    EXPECT_FALSE(hwinfo::GetUsername().empty());
    // A low floor that also catches a wrong unit: 16 GiB given in kilobytes would be 16777216,
    // below the 67108864 required here.
    EXPECT_GT(hwinfo::GetTotalMemory(), 64ull * 1024 * 1024);
    EXPECT_FALSE(hwinfo::IsRunningUnderRosetta());
#if defined(__x86_64__)
    // Checked only in x86-64 builds, since such a program cannot run on a 32-bit system.
    EXPECT_EQ(hwinfo::GetMachineBitness(), 64);
#endif
    EXPECT_FALSE(hwinfo::GetOsName().empty());
}
