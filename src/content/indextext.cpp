#include "indextext.h"

#include "indexstringtable.h"

#include <algorithm>
#include <cstring>

IndexText::IndexText(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    m_stored = IndexStringTable::intern(bytes.constData(), bytes.size());
}

IndexText::IndexText(QLatin1String text) : IndexText(QString(text)) {}

IndexText::IndexText(const char* text) : IndexText(QString::fromUtf8(text)) {}

IndexText IndexText::fromUtf8(const char* text, int size)
{
    // Through QString, as the parser does for bytes that are not UTF-8: one
    // spelling per text.
    return IndexText(QString::fromUtf8(text, size));
}

IndexText IndexText::find(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return IndexText(IndexStringTable::find(bytes.constData(), bytes.size()));
}

QString IndexText::toString() const
{
    return IndexStringTable::toString(m_stored);
}

bool IndexText::startsWith(QLatin1String prefix) const
{
    bool digest = false;
    const IndexStringTable::Piece piece = IndexStringTable::view(m_stored, &digest);
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (digest || !std::all_of(prefix.begin(), prefix.end(), ascii))
        return toString().startsWith(prefix);
    // Byte for byte: an ASCII prefix ("app:", "sym:") is the same in UTF-8.
    return piece.size >= prefix.size() && std::memcmp(piece.data, prefix.data(), size_t(prefix.size())) == 0;
}

bool IndexText::operator==(const QString& other) const
{
    // Every text an IndexText holds is in the table: a text the table does
    // not hold equals none of them but the empty one.
    if (other.isEmpty())
        return isEmpty();
    return m_stored && find(other).m_stored == m_stored;
}

bool IndexText::operator==(QLatin1String other) const
{
    return toString() == other;
}
