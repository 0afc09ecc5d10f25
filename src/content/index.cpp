/*
 * Finds entries by name and merges one index into another, sharing the entry objects instead of
 * copying them, while constructors and destructor keep a count of live indexes.
 */
#include "index.h"

#include "livecounts.h"

#include <QSet>

Index::Index()
{
    ++s_Index_alive;
}

Index::Index(const Index& other) : entries(other.entries), name(other.name), build(other.build)
{
    ++s_Index_alive;
}

Index::~Index()
{
    --s_Index_alive;
}

QString Index::getCachedName(const QString& entryName) const
{
    // Texts are compared by their one shared copy: a name the table does not
    // hold is no entry's.
    const IndexText wanted = IndexText::find(entryName);
    // Without this return, an unknown name would look like an empty one and match an entry whose
    // name is empty.
    if (wanted.isEmpty() && !entryName.isEmpty())
        return {};
    for (const QSharedDataPointer<IndexEntry>& entry : entries)
        if (entry->name == wanted)
            return entry->cachedName;
    return {};
}

int Index::combine(const IndexPtr& other)
{
    if (!other)
        return -1;
    QSet<IndexText> present;
    present.reserve(entries.size());
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(entries))
        present.insert(entry->cachedName);

    int leftOut = 0;
    entries.reserve(entries.size() + other->entries.size());
    // The set is not added to here: with A held and A, B, B coming in, B is appended twice and 1
    // is returned.
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(other->entries)) {
        if (present.contains(entry->cachedName))
            ++leftOut;
        else
            entries.append(entry);
    }
    return leftOut;
}
