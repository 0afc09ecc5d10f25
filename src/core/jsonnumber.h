#pragma once

#include <QJsonValue>
#include <QtGlobal>

#include <optional>

// Whole numbers of documents that come from outside (files on disk, answers
// of servers). A JSON number is a double, and converting a double that the
// integer type cannot hold is undefined: 1e300, NaN or 2^63 must be refused
// before the conversion, never after it.
class JsonNumber
{
public:
    // The value as a whole number within [least, most]; nothing when it is no
    // number, has a fraction, or lies outside the range.
    static std::optional<qint64> whole(const QJsonValue& value, qint64 least, qint64 most);
};
