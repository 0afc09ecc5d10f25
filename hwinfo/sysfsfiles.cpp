#include "sysfsfiles.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

namespace hwinfo {

namespace {

// A kernel attribute never exceeds one page.
constexpr std::size_t kAttributeLimit = 4096;

bool IsBlank(char c)
{
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::filesystem::path UnderRoot(const std::filesystem::path& root, std::string_view absolutePath)
{
    while (!absolutePath.empty() && absolutePath.front() == '/')
        absolutePath.remove_prefix(1);
    return root / std::filesystem::path(absolutePath);
}

std::optional<std::string> ReadFileHead(const std::filesystem::path& path, std::size_t maxBytes)
{
    std::error_code error;
    // A FIFO or device under a fixture root would block the reader forever.
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string content(maxBytes, '\0');
    file.read(content.data(), static_cast<std::streamsize>(maxBytes));
    if (file.bad())
        return std::nullopt;
    content.resize(static_cast<std::size_t>(file.gcount()));
    return content;
}

std::optional<std::string> ReadAttribute(const std::filesystem::path& path)
{
    std::optional<std::string> content = ReadFileHead(path, kAttributeLimit);
    if (!content)
        return std::nullopt;
    std::string& text = *content;
    text.erase(std::min(text.find('\n'), text.size()));
    const auto first = std::find_if_not(text.begin(), text.end(), IsBlank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

std::vector<std::string> ListFolder(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::uint64_t> ParseLeadingDecimal(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> ParseHexNumber(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || text.empty() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace hwinfo
