#include "indexstringtable.h"

#include <QHashFunctions>
#include <QMutex>

#include <cstring>
#include <vector>

// A stored copy is a tag byte and what follows it, packed one after another
// in large blocks: below digestTag, the tag is the byte count of the text;
// digestTag means 16 bytes of an MD5; longTag means a 4-byte count, then the
// text. Nothing is aligned and nothing is ever freed.
struct IndexText::Stored {
    unsigned char tag;
};

namespace {

constexpr unsigned char digestTag = 0xfe;
constexpr unsigned char longTag = 0xff;
constexpr int digestSize = 16;
constexpr int hexDigestSize = 32;

// The blocks the copies are packed into.
constexpr size_t blockSize = size_t(1) << 20;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 32 lower-case hexadecimal digits, as every index writes its checksums:
// kept as 16 bytes and written out again the same.
bool toDigest(const char* text, int size, unsigned char* digest)
{
    if (size != hexDigestSize)
        return false;
    for (int i = 0; i < digestSize; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// A text as the table compares it: its bytes and whether they are a digest.
struct Key {
    const char* data;
    int size;
    bool digest;

    uint hash() const { return qHashBits(data, size_t(size), digest ? 0x9e3779b9u : 0u); }
    bool matches(const IndexText::Stored* stored) const
    {
        bool storedDigest = false;
        const IndexStringTable::Piece piece = IndexStringTable::view(stored, &storedDigest);
        return storedDigest == digest && piece.size == size && std::memcmp(piece.data, data, size_t(size)) == 0;
    }
};

// Open addressing with linear probing. A slot holds the stored copy's
// address in its low 48 bits (all a user-space address needs) and the high
// 16 bits of the text's hash above them, so a probe reads the copy itself
// only when those bits match: most probes stay within the slot array.
class Table
{
public:
    // The stored copy of the text, stored first when new unless only
    // looking.
    const IndexText::Stored* intern(const char* text, int size, bool onlyLook = false)
    {
        if (size <= 0)
            return nullptr;
        unsigned char digest[digestSize];
        const Key key = toDigest(text, size, digest) ? Key{reinterpret_cast<const char*>(digest), digestSize, true}
                                                     : Key{text, size, false};
        if (!onlyLook && !holds(m_count + 1))
            rehash(m_slots.empty() ? minimumSlots : m_slots.size() * 2);
        if (m_slots.empty())
            return nullptr;
        const uint hash = key.hash();
        const quint64 tag = quint64(hash >> 16) << addressBits;
        const size_t mask = m_slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const quint64 slot = m_slots[i];
            if (!slot) {
                if (onlyLook)
                    return nullptr;
                const IndexText::Stored* stored = store(key);
                m_slots[i] = tag | quint64(reinterpret_cast<quintptr>(stored));
                ++m_count;
                return stored;
            }
            if ((slot & ~addressMask) == tag && key.matches(storedIn(slot)))
                return storedIn(slot);
        }
    }

    int size() const { return int(m_count); }

    void reserve(size_t more)
    {
        size_t slotCount = m_slots.empty() ? minimumSlots : m_slots.size();
        while (!holds(m_count + more, slotCount))
            slotCount *= 2;
        if (slotCount != m_slots.size())
            rehash(slotCount);
    }

private:
    static constexpr size_t minimumSlots = 1024;
    static constexpr int addressBits = 48;
    static constexpr quint64 addressMask = (quint64(1) << addressBits) - 1;

    static const IndexText::Stored* storedIn(quint64 slot)
    {
        return reinterpret_cast<const IndexText::Stored*>(quintptr(slot & addressMask));
    }

    const IndexText::Stored* store(const Key& key)
    {
        const size_t header = key.digest || key.size < digestTag ? 1 : 5;
        unsigned char* copy = allocate(header + size_t(key.size));
        if (key.digest) {
            copy[0] = digestTag;
        } else if (header == 1) {
            copy[0] = static_cast<unsigned char>(key.size);
        } else {
            copy[0] = longTag;
            const quint32 size = quint32(key.size);
            std::memcpy(copy + 1, &size, 4);
        }
        std::memcpy(copy + header, key.data, size_t(key.size));
        return reinterpret_cast<const IndexText::Stored*>(copy);
    }

    unsigned char* allocate(size_t size)
    {
        if (size > blockSize / 4)
            return static_cast<unsigned char*>(::operator new(size)); // its own block, never freed
        if (m_free < size) {
            m_block = static_cast<unsigned char*>(::operator new(blockSize));
            m_free = blockSize;
        }
        unsigned char* place = m_block;
        m_block += size;
        m_free -= size;
        return place;
    }

    // Up to seven of eight slots in use: the array is the table's main cost
    // per text, and the tags keep long runs cheap to probe.
    bool holds(size_t count) const { return holds(count, m_slots.size()); }
    static bool holds(size_t count, size_t slotCount) { return count * 8 <= slotCount * 7; }

    // Each stored copy is read again to place it: a table grown step by step
    // reads every copy once per doubling, so a caller that knows how many
    // texts are coming reserves them.
    void rehash(size_t slotCount)
    {
        std::vector<quint64> larger(slotCount, 0);
        const size_t mask = larger.size() - 1;
        for (const quint64 slot : m_slots) {
            if (!slot)
                continue;
            bool digest = false;
            const IndexStringTable::Piece piece = IndexStringTable::view(storedIn(slot), &digest);
            size_t i = Key{piece.data, piece.size, digest}.hash() & mask;
            while (larger[i])
                i = (i + 1) & mask;
            larger[i] = slot;
        }
        m_slots.swap(larger);
    }

    std::vector<quint64> m_slots;
    size_t m_count = 0;
    unsigned char* m_block = nullptr;
    size_t m_free = 0;
};

QMutex tableMutex;

Table& table()
{
    // Never destroyed: every IndexText of the process points into it, and it
    // lives until the process ends anyway.
    static Table* const texts = new Table;
    return *texts;
}

} // namespace

void IndexStringTable::intern(const Piece* texts, int count, const IndexText::Stored** stored)
{
    QMutexLocker lock(&tableMutex);
    Table& all = table();
    for (int i = 0; i < count; ++i)
        stored[i] = all.intern(texts[i].data, texts[i].size);
}

const IndexText::Stored* IndexStringTable::intern(const char* data, int size)
{
    QMutexLocker lock(&tableMutex);
    return table().intern(data, size);
}

const IndexText::Stored* IndexStringTable::find(const char* data, int size)
{
    QMutexLocker lock(&tableMutex);
    return table().intern(data, size, true);
}

IndexStringTable::Piece IndexStringTable::view(const IndexText::Stored* stored, bool* digest)
{
    *digest = false;
    if (!stored)
        return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(stored);
    if (bytes[0] == digestTag) {
        *digest = true;
        return {reinterpret_cast<const char*>(bytes + 1), digestSize};
    }
    if (bytes[0] == longTag) {
        quint32 size = 0;
        std::memcpy(&size, bytes + 1, 4);
        return {reinterpret_cast<const char*>(bytes + 5), int(size)};
    }
    return {reinterpret_cast<const char*>(bytes + 1), int(bytes[0])};
}

QString IndexStringTable::toString(const IndexText::Stored* stored)
{
    bool digest = false;
    const Piece piece = view(stored, &digest);
    if (digest)
        return QString::fromLatin1(QByteArray::fromRawData(piece.data, piece.size).toHex());
    return QString::fromUtf8(piece.data, piece.size);
}

void IndexStringTable::reserve(int moreTexts)
{
    if (moreTexts <= 0)
        return;
    QMutexLocker lock(&tableMutex);
    table().reserve(size_t(moreTexts));
}

int IndexStringTable::size()
{
    QMutexLocker lock(&tableMutex);
    return table().size();
}
