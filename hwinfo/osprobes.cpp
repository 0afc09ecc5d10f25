/*
 * Answers questions about the operating system and the machine from os-release, uname, sysconf,
 * the password database, the environment and the kernel's /proc/sys and /sys trees. Small shared
 * helpers turn a missing source into a fallback value, so callers get a plain answer and no error
 * code. Nothing read is cached: each version-part getter reads and parses os-release again.
 * Functions that take a root resolve their paths below it, while the others describe the running
 * system whatever root is used elsewhere.
 */
#include "osprobes.h"

#include "osrelease.h"
#include "utilities.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace hwinfo {

namespace {

// An empty value counts as missing, so a line NAME="" also yields the fallback.
std::string OsReleaseField(const std::string& root, const std::string& key, const std::string& fallback)
{
    const OsReleaseFields fields = ReadOsRelease(root);
    const auto field = fields.find(key);
    if (field == fields.end() || field->second.empty())
        return fallback;
    return field->second;
}

// pick runs only after uname has succeeded. It has to return a copy, because the structure it
// reads is a local that ends with this call.
std::string UnameField(std::string (*pick)(const utsname&))
{
    utsname name{};
    if (::uname(&name) != 0)
        return {};
    return pick(name);
}

// "card0-HDMI-A-1" and the like; "card0" itself, "renderD128" and "version"
// are not connectors.
bool IsConnectorName(const std::string& name)
{
    static const std::regex connector("card[0-9]+-.+");
    return std::regex_match(name, connector);
}

bool IsDottedName(const std::string& name)
{
    // The pattern admits no slash and no empty part, so "..", "a..b" and "/etc" are refused before
    // ReadSysctlString builds a path from the name.
    static const std::regex dotted("[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*");
    return std::regex_match(name, dotted);
}

} // namespace

std::string GetOsVersionPart(std::size_t index, const std::string& root)
{
    const OsReleaseFields fields = ReadOsRelease(root);
    const auto version = fields.find("VERSION_ID");
    // The dot is escaped because the separator is a pattern. "22.04" gives "22" and "04", so index
    // 2 falls back to "0".
    const std::vector<std::string> parts =
        SplitByRegex(version == fields.end() ? std::string() : version->second, "\\.");
    return index < parts.size() ? parts[index] : "0";
}

std::string GetOsMajorVersion(const std::string& root)
{
    return GetOsVersionPart(0, root);
}

std::string GetOsMinorVersion(const std::string& root)
{
    return GetOsVersionPart(1, root);
}

std::string GetOsBuildNumber(const std::string& root)
{
    return GetOsVersionPart(2, root);
}

std::string GetOsName(const std::string& root)
{
    // os-release's own default for a missing NAME.
    return OsReleaseField(root, "NAME", "Linux");
}

std::string GetOsVersionString(const std::string& root)
{
    return OsReleaseField(root, "PRETTY_NAME", "Linux");
}

std::string GetKernelVersion()
{
    return UnameField([](const utsname& name) { return std::string(name.release); });
}

std::string GetMachineModel(const std::string& root)
{
    return ReadTrimmedFileText(PathUnderRoot(root, "/sys/class/dmi/id/product_name"));
}

std::string GetMachineName()
{
    // The buffer is zeroed and its last byte is withheld from gethostname, so the text stays
    // terminated even if a long name is cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string GetUsername()
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to suggest; 1024 bytes is then the starting size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // getpwuid_r returns its error rather than setting errno. ERANGE means the buffer was too
    // small, so it doubles (1024, 2048, ...) until the entry fits or the size has reached 1 MiB.
    while ((error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    // A user id without an entry is not an error: the call returns 0 and leaves found null.
    if (error != 0 || found == nullptr || found->pw_name == nullptr)
        return {};
    return found->pw_name;
}

std::string GetUserLocale()
{
    // The precedence the C library gives these for the language of messages;
    // an empty variable counts as unset.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const EnvironmentVariable value = ReadEnvironmentVariable(variable);
        if (value.value.empty())
            continue;
        // "de_DE.UTF-8@euro": the codeset says how text is stored, not who
        // the user is, so only language, territory and modifier remain.
        const std::string& locale = value.value;
        const std::size_t dot = locale.find('.');
        if (dot == std::string::npos)
            return locale;
        // For "de_DE.UTF-8@euro" the dot is at 5 and the "@" at 11, which gives "de_DE" + "@euro".
        const std::size_t at = locale.find('@', dot);
        return locale.substr(0, dot) + (at == std::string::npos ? std::string() : locale.substr(at));
    }
    return {};
}

std::uint64_t GetTotalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // Failure is -1, which the casts below would turn into a huge unsigned number.
    if (pages <= 0 || page_size <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::uint64_t GetMonitorCount(const std::string& root)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator entry(PathUnderRoot(root, "/sys/class/drm"), error);
    std::uint64_t count = 0;
    // Errors land in the error code instead of being thrown. A missing folder skips the loop and
    // gives 0; an error midway keeps the count so far.
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (IsConnectorName(name) && ReadTrimmedFileText(entry->path().string() + "/status") == "connected")
            ++count;
    }
    return count;
}

bool IsRunningUnderRosetta()
{
    return false;
}

StreamingProvider GetStreamingServiceProvider()
{
    const EnvironmentVariable variable = ReadEnvironmentVariable("streamingservice");
    if (!variable.is_set)
        return StreamingProvider::None;
    return ToLower(variable.value) == "intel" ? StreamingProvider::Intel : StreamingProvider::Unknown;
}

int GetMachineBitness()
{
    const std::string machine = UnameField([](const utsname& name) { return std::string(name.machine); });
    if (machine == "x86_64")
        return 64;
    static const std::regex ia32("i[3-6]86");
    return std::regex_match(machine, ia32) ? 32 : 0;
}

std::string ReadSysctlString(const std::string& name, const std::string& root)
{
    if (!IsDottedName(name))
        return {};
    // "kernel.osrelease" becomes "kernel/osrelease" below /proc/sys.
    std::string path = name;
    std::replace(path.begin(), path.end(), '.', '/');
    std::string text = ReadFileText(PathUnderRoot(root, "/proc/sys/" + path), 1024).value_or(std::string());
    TrimWhitespace(text);
    return text;
}

std::int64_t ReadSysctlInt64(const std::string& name, const std::string& root)
{
    const std::string text = ReadSysctlString(name, root);
    if (text.empty())
        return 0;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be one number: "4096" is accepted, while "4 1 7" stops at the first
    // blank and gives 0.
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return 0;
    return value;
}

} // namespace hwinfo
