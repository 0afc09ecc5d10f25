/*
 * Turns os-release text into a map of keys and values by applying the shell's quoting rules line
 * by line, without running a shell. ReadOsRelease picks the file and hands its text to
 * ParseOsRelease, which checks each key before unquoting the value. Variables are not expanded,
 * and a quoted value cannot continue on the next line.
 */
#include "osrelease.h"

#include "utilities.h"

#include <cctype>
#include <sstream>

namespace hwinfo {

namespace {

bool IsValidKey(const std::string& key)
{
    if (key.empty() || std::isdigit(static_cast<unsigned char>(key.front())))
        return false;
    for (const char c : key) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    }
    return true;
}

// The shell's rules for the characters a backslash protects inside double
// quotes: only these lose the backslash.
bool IsEscapable(char c)
{
    return c == '"' || c == '\\' || c == '$' || c == '`';
}

// Quoted and bare pieces join into one value, so a"b c"d gives "ab cd". A quote left open runs to
// the end of the line.
std::string UnquoteValue(const std::string& raw)
{
    std::string value;
    char quote = '\0';
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = '\0';
            else
                value += c;
        } else if (quote == '"') {
            if (c == '"')
                quote = '\0';
            else if (c == '\\' && i + 1 < raw.size() && IsEscapable(raw[i + 1]))
                value += raw[++i];
            else
                value += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            // An unquoted blank ends the word; what follows is not part of
            // the value for the shell either.
            break;
        } else {
            value += c;
        }
    }
    return value;
}

} // namespace

OsReleaseFields ParseOsRelease(const std::string& text)
{
    OsReleaseFields fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        TrimWhitespace(line);
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // The key is not trimmed: "NAME =x" has the key "NAME " and is skipped, as a blank is no
        // valid key character.
        const std::string key = line.substr(0, equals);
        if (!IsValidKey(key))
            continue;
        fields[key] = UnquoteValue(line.substr(equals + 1));
    }
    return fields;
}

OsReleaseFields ReadOsRelease(const std::string& root)
{
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        // The first readable file decides, even if it holds no fields; the two are never merged.
        if (const auto text = ReadFileText(PathUnderRoot(root, path)))
            return ParseOsRelease(*text);
    }
    return {};
}

} // namespace hwinfo
