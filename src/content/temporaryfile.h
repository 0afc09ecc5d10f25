#pragma once

#include <QFile>
#include <QString>

// Temporary files of data on its way into the shared cache. Each writer gets
// a file of its own beside the final path, "<final name>.<random>.tmp": two
// writers of one cached file never share one, and a leftover still ends in
// ".tmp", named by no index, so the purge removes it.
namespace TemporaryFile {

// Creates and opens (with mode, plus the guarantee that the file is new) a
// temporary file beside finalPath. The folder must exist. False when no file
// could be made; the file's error then says why. The file stays locked
// (flock) while it is open, so a sweep of another process keeps it.
bool openBeside(QFile& file, const QString& finalPath, QIODevice::OpenMode mode);

// An unnamed file in folder, open for writing (and reading, with
// readToo), with the permission bits mode: nothing of it shows in the folder
// until it is linked into place, and it leaves nothing behind when it is
// closed unlinked, by a crash too. -1 where the file system cannot make one
// (errno says why); callers then use a named file beside.
int openUnnamed(const QString& folder, int mode, bool readToo = false);

// Gives the unnamed file fd the name path, which must not exist yet. False
// with errno set when it cannot: EEXIST when a file is there already.
bool linkUnnamed(int fd, const QString& path);
// The same, but a file at path is replaced, in one step.
bool linkUnnamedReplacing(int fd, const QString& path);

// Whether fileName has the form openBeside gives its files.
bool hasTemporaryName(const QString& fileName);

enum class LeftOver { Kept, Removed, RemoveFailed };

// Removes the temporary file at path when a writer that is gone left it:
// last modified before this process started, and held by no writer. A
// writer of this process makes its file after the start, so its file is
// always kept. Costs one stat for a file that is kept on its time.
LeftOver removeIfLeftOver(const QString& path);

} // namespace TemporaryFile
