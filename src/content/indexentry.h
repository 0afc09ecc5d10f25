#pragma once

#include <QSharedData>
#include <QString>


// One file of an index: where it goes, where it lies in the shared cache,
// its checksum, sizes and permission bits. Passed implicitly shared; users
// read and write the fields directly.
class IndexEntry : public QSharedData
{
public:
    IndexEntry();
    IndexEntry(const IndexEntry& other);
    ~IndexEntry();
    IndexEntry& operator=(const IndexEntry&) = delete;

    QString name;
    QString cachedName;
    QString md5;
    qint64 size = 0;
    qint64 compressedSize = 0;
    qint32 mode = 0;
};
