#pragma once

#include "filestamp.h"

#include <QString>

#include <vector>

// What an installation of a client found once every file was checked: for
// each file, in the order of the index's files, which entry it was checked
// against and its stamp. A later check may take a file whose entry and stamp
// are unchanged as checked without reading it again.
//
// Read and written on pool threads; the file is replaced in one step.
namespace InstallRecord {

struct Line {
    // Names the entry (its name and MD5) the file was checked against.
    quint64 key = 0;
    FileStamp stamp;
};

quint64 keyOf(const QString& name, const QString& md5);

// At most `maxLines` lines, the count of the files the record is read for:
// a record names one line per file, so more would belong to another build
// and cannot cost more memory than the index already holds. Empty when the
// file is missing, unreadable, of another layout or not a regular file: a
// FIFO or a device in its place never holds the check.
std::vector<Line> read(const QString& path, size_t maxLines);
bool write(const QString& path, const std::vector<Line>& lines);

} // namespace InstallRecord
