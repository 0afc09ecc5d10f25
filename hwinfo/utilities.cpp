/*
 * Helpers for text, environment and files that turn raw system data into standard library values.
 * Failure is reported through the result, as an empty value, a replacement character or a missing
 * optional, so callers need to know which of these a function uses. ReadTrimmedFileText chains two
 * of the helpers, ReadFileText and TrimWhitespace.
 */
#include "utilities.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <regex>

#include <fcntl.h>
#include <unistd.h>

namespace hwinfo {

namespace {

bool IsTrimmable(char c)
{
    // NUL needs its own test because isspace does not count it. The cast matters since isspace is
    // undefined for negative values, which bytes from 0x80 up are where char is signed.
    return c == '\0' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

constexpr wchar_t kReplacementCharacter = 0xFFFD;

} // namespace

void TrimWhitespace(std::string& text)
{
    const auto first = std::find_if_not(text.begin(), text.end(), IsTrimmable);
    text.erase(text.begin(), first);
    // Searching backwards finds the last character to keep, and base() points just past it. If the
    // first erase emptied the text, both ends coincide and nothing more is erased.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsTrimmable);
    text.erase(last.base(), text.end());
}

std::string ToLower(const std::string& text)
{
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return lowered;
}

std::vector<std::string> SplitByRegex(const std::string& text, const std::string& pattern)
{
    // The token iterator over the non-matching parts yields exactly the
    // pieces wanted: every prefix, and the suffix only when it is not empty
    // (or when nothing matched at all). It also steps safely over empty
    // matches. A broken pattern, or one too complex for the input, counts
    // as matching nothing.
    try {
        const std::regex expression(pattern, std::regex::ECMAScript);
        std::sregex_token_iterator piece(text.begin(), text.end(), expression, -1);
        return {piece, std::sregex_token_iterator()};
    } catch (const std::regex_error&) {
        // Also reached when matching fails partway; the pieces found so far are dropped and the
        // text comes back whole.
        return {text};
    }
}

std::vector<std::uint8_t> HexStringToBytes(const std::string& text, std::size_t count)
{
    std::string digits(text);
    digits.erase(std::remove_if(digits.begin(), digits.end(), [](char c) { return c == ':' || c == '-'; }),
                 digits.end());
    // Checked after the separators are gone: "00:1A-2b" leaves six digits and fits a count of 3.
    // With a count of 0, an empty result means success as well as failure.
    if (digits.size() % 2 != 0 || digits.size() / 2 != count)
        return {};

    std::vector<std::uint8_t> bytes;
    bytes.reserve(count);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const std::string pair = digits.substr(i, 2);
        char* end = nullptr;
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (end == pair.c_str())
            return {};
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    return bytes;
}

std::wstring Utf8ToWide(const char* bytes, std::size_t length)
{
    std::wstring wide;
    if (bytes == nullptr)
        return wide;
    // Each input byte yields at most one character, so this is enough for any input.
    wide.reserve(length);

    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char lead = in[i];
        std::size_t extra = 0;
        std::uint32_t code = 0;
        // Smallest code point that needs this sequence length. It exposes over-long forms: C0 80
        // decodes to 0, which is below 0x80, and is replaced.
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            wide.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
            minimum = 0x10000;
        } else {
            wide.push_back(kReplacementCharacter);
            ++i;
            continue;
        }

        // E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC. The loop stops at the first
        // byte that is not a continuation, so in E2 82 41 the first two bytes become one
        // replacement and 41 is still read as "A".
        std::size_t taken = 1;
        while (taken <= extra && i + taken < length && (in[i + taken] & 0xC0) == 0x80) {
            code = (code << 6) | (in[i + taken] & 0x3F);
            ++taken;
        }
        const bool complete = taken == extra + 1;
        const bool valid = complete && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        wide.push_back(valid ? static_cast<wchar_t>(code) : kReplacementCharacter);
        i += taken;
    }
    return wide;
}

EnvironmentVariable ReadEnvironmentVariable(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return {};
    // Set but empty gives true with an empty value, which differs from the unset case above.
    return {true, value};
}

std::string PathUnderRoot(const std::string& root, const std::string& system_path)
{
    std::string joined(root);
    // Strips every trailing slash, so the root "/" becomes empty and "/sys" stays "/sys". A
    // relative "sys" gets its slash from the test below.
    while (!joined.empty() && joined.back() == '/')
        joined.pop_back();
    if (system_path.empty() || system_path.front() != '/')
        joined += '/';
    joined += system_path;
    return joined;
}

std::optional<std::string> ReadFileText(const std::string& path, std::size_t max_bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;

    std::string contents;
    char buffer[4096];
    while (contents.size() < max_bytes) {
        // Never asks for more than the limit leaves: with 5000 bytes allowed, 4096 are wanted
        // first and then at most 904. A longer file is cut without notice.
        const std::size_t wanted = std::min(sizeof buffer, max_bytes - contents.size());
        const ssize_t got = ::read(fd, buffer, wanted);
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (got < 0 && errno == EINTR)
            continue;
        // A folder can be opened for reading but fails here, so it yields nothing instead of an
        // empty text.
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return contents;
}

std::string ReadTrimmedFileText(const std::string& path)
{
    std::string text = ReadFileText(path).value_or(std::string());
    TrimWhitespace(text);
    return text;
}

} // namespace hwinfo
