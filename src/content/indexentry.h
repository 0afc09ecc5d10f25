#pragma once

#include "indextext.h"

#include <QSharedData>


// One file of an index: where it goes, where it lies in the shared cache,
// its checksum, sizes and permission bits. Passed implicitly shared; users
// read and write the fields directly. The texts are read and assigned as
// QStrings; they are held once per process, in 8 bits (IndexText).
class IndexEntry : public QSharedData
{
public:
    IndexEntry();
    IndexEntry(const IndexEntry& other);
    ~IndexEntry();
    IndexEntry& operator=(const IndexEntry&) = delete;

    IndexText name;
    IndexText cachedName;
    IndexText md5;
    qint64 size = 0;
    qint64 compressedSize = 0;
    qint32 mode = 0;
};
