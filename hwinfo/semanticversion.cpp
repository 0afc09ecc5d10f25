/*
 * Splits a version text into numbers and suffixes in one pass over its characters. The state only
 * moves forward, from the numbers to the prerelease to the build part, and a character that does
 * not fit the current state ends the parse with false. "1.2.3-rc.1+7" gives 1, 2, 3, "rc.1" and
 * "7".
 */
#include "semanticversion.h"

#include <cctype>

namespace hwinfo {

namespace {

enum class State { Number, Prerelease, Build };

// The ctype classifiers are undefined for negative char values, which a
// byte above 0x7f would be.
bool isDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool isIdentifierCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

} // namespace

bool ParseSemanticVersion(const char* text, std::size_t length, VersionParts& parts)
{
    parts.major = 0;
    parts.minor = 0;
    parts.patch = 0;
    // Points at the number being filled; a dot moves it from major to minor to patch, and a dot
    // after patch is refused.
    std::uint32_t* number = &parts.major;
    State state = State::Number;

    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        switch (state) {
        case State::Number:
            if (isDigit(c)) {
                *number = *number * 10u + static_cast<std::uint32_t>(c - '0');
            } else if (c == '.') {
                if (number == &parts.patch)
                    return false;
                number = number == &parts.major ? &parts.minor : &parts.patch;
            } else if ((c == '-' || c == '+') && number == &parts.patch) {
                // A suffix may start only once patch is reached, so "1.2-rc" fails at the "-" with
                // major 1 and minor 2 already stored.
                state = c == '-' ? State::Prerelease : State::Build;
            } else {
                return false;
            }
            break;
        case State::Prerelease:
            if (c == '+')
                state = State::Build;
            else if (isIdentifierCharacter(c))
                parts.prerelease += c;
            else
                return false;
            break;
        case State::Build:
            if (!isIdentifierCharacter(c))
                return false;
            parts.build += c;
            break;
        }
    }
    return true;
}

} // namespace hwinfo
