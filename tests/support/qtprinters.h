/*
 * GoogleTest finds these overloads by argument-dependent lookup, so they stay in the global
 * namespace, where the Qt types live.
 */
#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>
#include <QStringList>

#include <ostream>

// Readable GoogleTest failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '(';
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            *out << ", ";
        PrintTo(list.at(i), out);
    }
    *out << ')';
}

// Hex keeps bytes that would not print visible: "A\n" comes out as 0x410a.
inline void PrintTo(const QByteArray& bytes, std::ostream* out)
{
    *out << "0x" << bytes.toHex().toStdString();
}

inline void PrintTo(const QRect& rect, std::ostream* out)
{
    *out << "QRect(" << rect.x() << ", " << rect.y() << ", " << rect.width() << "x" << rect.height() << ')';
}
