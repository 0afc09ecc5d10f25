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
// could be made; the file's error then says why.
bool openBeside(QFile& file, const QString& finalPath, QIODevice::OpenMode mode);

} // namespace TemporaryFile
