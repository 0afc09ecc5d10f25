/*
 * Keeps the count of live entries right: a copy, such as the one QSharedDataPointer makes when it
 * detaches, counts as one more.
 */
#include "indexentry.h"

#include "livecounts.h"

IndexEntry::IndexEntry()
{
    ++s_IndexEntry_alive;
}

IndexEntry::IndexEntry(const IndexEntry& other)
    : QSharedData(other),
      name(other.name),
      cachedName(other.cachedName),
      md5(other.md5),
      size(other.size),
      compressedSize(other.compressedSize),
      mode(other.mode)
{
    ++s_IndexEntry_alive;
}

IndexEntry::~IndexEntry()
{
    --s_IndexEntry_alive;
}
