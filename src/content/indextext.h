#pragma once

#include <QDebug>
#include <QLatin1String>
#include <QString>

#include <string>

// A text of an index entry (its name, cached name or checksum). Indexes of
// hundreds of thousands of lines are held several at a time, so each
// distinct text is kept once for the whole process, in the shared string
// table, and in 8 bits: its UTF-8 bytes, or the 16 bytes of an MD5 written
// as 32 lower-case hexadecimal digits. An IndexText is a pointer to that
// copy: it is read as a QString, assigned from one, and two are equal when
// they point at the same copy.
class IndexText
{
public:
    // What the table holds of one text; see indextext.cpp.
    struct Stored;

    IndexText() = default;
    explicit IndexText(const QString& text);
    explicit IndexText(QLatin1String text);
    explicit IndexText(const char* text);
    IndexText& operator=(const QString& text) { return *this = IndexText(text); }
    IndexText& operator=(QLatin1String text) { return *this = IndexText(text); }
    IndexText& operator=(const char* text) { return *this = IndexText(text); }
    // From UTF-8 bytes.
    static IndexText fromUtf8(const char* text, int size);
    // The stored copy of text if the table holds one, else an empty
    // IndexText; stores nothing, so lookups do not grow the table.
    static IndexText find(const QString& text);
    // The stored copy itself, as the table hands it out.
    explicit IndexText(const Stored* stored) : m_stored(stored) {}

    QString toString() const;
    operator QString() const { return toString(); }

    bool isEmpty() const { return m_stored == nullptr; }
    // Where the shared copy lies: the same for every equal text.
    const void* constData() const { return m_stored; }

    // The QString operations the launcher uses on entry texts.
    bool startsWith(QLatin1String prefix) const;
    bool startsWith(const QString& prefix) const { return toString().startsWith(prefix); }
    QString mid(int position, int n = -1) const { return toString().mid(position, n); }
    QString left(int n) const { return toString().left(n); }
    QString toUpper() const { return toString().toUpper(); }
    std::string toStdString() const { return toString().toStdString(); }

    bool operator==(const IndexText& other) const { return m_stored == other.m_stored; }
    bool operator!=(const IndexText& other) const { return m_stored != other.m_stored; }
    bool operator==(const QString& other) const;
    bool operator!=(const QString& other) const { return !(*this == other); }
    bool operator==(QLatin1String other) const;
    bool operator!=(QLatin1String other) const { return !(*this == other); }
    bool operator==(const char* other) const { return toString() == QString::fromUtf8(other); }
    bool operator!=(const char* other) const { return !(*this == other); }

private:
    const Stored* m_stored = nullptr;
};

inline bool operator==(const QString& a, const IndexText& b)
{
    return b == a;
}
inline bool operator!=(const QString& a, const IndexText& b)
{
    return !(b == a);
}

inline uint qHash(const IndexText& text, uint seed = 0)
{
    return ::qHash(text.constData(), seed);
}

inline QDebug operator<<(QDebug debug, const IndexText& text)
{
    return debug << text.toString();
}
