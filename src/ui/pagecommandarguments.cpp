/*
 * Each reader looks up one member and leaves the default for a missing or mistyped one to the
 * QJson conversions, except that numbers pass through toInteger.
 */
#include "pagecommandarguments.h"

#include <cmath>
#include <limits>

QString PageCommandArguments::text(const char* key) const
{
    return value(key).toString();
}

int PageCommandArguments::integer(const char* key) const
{
    return toInteger(value(key));
}

bool PageCommandArguments::boolean(const char* key) const
{
    return value(key).toBool(false);
}

QJsonArray PageCommandArguments::array(const char* key) const
{
    return value(key).toArray();
}

PageCommandArguments PageCommandArguments::object(const char* key) const
{
    // A missing object gives a reader over an empty one, so nested reads need no check.
    return PageCommandArguments(value(key).toObject());
}

QList<int> PageCommandArguments::integers(const char* key) const
{
    QList<int> result;
    for (const QJsonValue& element : array(key))
        result.append(toInteger(element));
    // Elements that are no numbers stay in place as 0: [1, "x", 2.9] reads as 1, 0, 2.
    return result;
}

int PageCommandArguments::toInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    // Converting a double outside int's range is undefined, so the range is
    // checked on the double first (NaN fails both comparisons).
    const double number = std::trunc(value.toDouble());
    // Being cut first, 2147483647.9 still fits, while 3000000000 gives 0.
    if (!(number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()))
        return 0;
    return static_cast<int>(number);
}
