#include "jsonnumber.h"

#include <cmath>

std::optional<qint64> JsonNumber::whole(const QJsonValue& value, qint64 least, qint64 most)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Both bounds are exact doubles; 2^63 itself is already out of range. NaN
    // fails every comparison.
    constexpr double lowest = -9223372036854775808.0;
    constexpr double beyondHighest = 9223372036854775808.0;
    if (!(number >= lowest && number < beyondHighest) || std::trunc(number) != number)
        return std::nullopt;
    const qint64 whole = static_cast<qint64>(number);
    if (whole < least || whole > most)
        return std::nullopt;
    return whole;
}
