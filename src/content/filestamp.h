#pragma once

#include <QString>
#include <QtGlobal>

// What the file system says of a file without reading it: size, change and
// modification times, inode and device. A file whose stamp is unchanged since
// its bytes were checked still holds those bytes, unless someone wrote the
// same number of bytes within one tick of the clock and put both times back,
// which the change time does not allow.
struct FileStamp {
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 inode = 0;
    quint64 device = 0;

    // The stamp of a regular file (links followed); invalid when there is
    // none at the path.
    static FileStamp of(const QString& path);

    bool isValid() const { return size >= 0; }
    bool operator==(const FileStamp& other) const
    {
        return size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs
               && inode == other.inode && device == other.device;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};
