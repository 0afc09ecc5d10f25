/*
 * Fills the map in list order, sharing the entries; a null index leaves it empty.
 */
#include "indexmap.h"

IndexMap::IndexMap(const IndexPtr& index)
{
    if (!index)
        return;
    for (const QSharedDataPointer<IndexEntry>& entry : qAsConst(index->entries))
        insert(entry->name, entry);
}
