#pragma once

#include <QString>

// Copies and checks client files in large blocks, hashing the bytes as they
// pass, so no file is read twice. Safe to call from pool threads.
namespace HashedCopy {

enum class Status {
    Done,
    SourceMissing,
    // The source's bytes do not have the expected MD5; nothing was written.
    SourceMismatch,
    ReadFailed,
    WriteFailed,
};

struct Result {
    Status status = Status::Done;
    // What failed and where, for the log; empty when done.
    QString detail;
};

// The MD5 of a regular file as lowercase hexadecimal text; empty when the
// file is missing, no regular file (a folder, a pipe) or cannot be read.
QString md5OfFile(const QString& path);

// Hexadecimal digests compare without regard to letter case.
bool sameMd5(const QString& a, const QString& b);

// Copies source to destination through a file of its own in the
// destination's folder (a PendingFile), which takes the permission bits of
// `mode` and is put into place only when the copied bytes have the expected
// MD5. Whatever fails, the destination is left as it was and no temporary
// file remains. The destination's folder must exist.
Result copy(const QString& source, const QString& destination, const QString& expectedMd5, int mode);

} // namespace HashedCopy
