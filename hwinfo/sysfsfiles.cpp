/*
 * Lists folders and turns attribute text into numbers, giving an empty result for what cannot be
 * listed or parsed. The decimal parser ignores whatever follows the digits, while the hexadecimal
 * one must consume the whole text.
 */
#include "sysfsfiles.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace hwinfo {

std::vector<std::string> ListFolder(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
    // Directory iteration has no defined order; sorting makes results repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::uint64_t> ParseLeadingDecimal(std::string_view text)
{
    std::uint64_t value = 0;
    // from_chars skips no blanks: "512 kB" gives 512, " 512" gives nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> ParseHexNumber(std::string_view text)
{
    // from_chars does not take the prefix itself. A bare "0x" is left whole and refused below,
    // because parsing stops at the "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || text.empty() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace hwinfo
