#include "installrecord.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>
#include <QtDebug>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray magic = QByteArrayLiteral("VYRINSTALLRECORD1");
// Bytes per line on disk: the key and five stamp fields.
constexpr qint64 lineBytes = 6 * 8;

// Opens `path` for reading when it is a regular file. The open does not
// block, so a FIFO without a writer is seen and refused at once.
bool openRegularFile(QFile& file, const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        qWarning().noquote() << "Ignoring the install record" << path << ": it is not a regular file";
        ::close(fd);
        return false;
    }
    return file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
}

} // namespace

quint64 InstallRecord::keyOf(const QString& name, const QString& md5)
{
    // FNV-1a over the name, a separator and the checksum in one letter case.
    quint64 hash = 14695981039346656037ULL;
    const auto add = [&hash](const QByteArray& bytes) {
        for (const char c : bytes) {
            hash ^= quint8(c);
            hash *= 1099511628211ULL;
        }
    };
    add(name.toUtf8());
    add(QByteArray(1, '\0'));
    add(md5.toLower().toLatin1());
    return hash;
}

std::vector<InstallRecord::Line> InstallRecord::read(const QString& path, size_t maxLines)
{
    QFile file;
    if (!openRegularFile(file, path))
        return {};
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_5_15);
    QByteArray head;
    quint32 count = 0;
    in >> head >> count;
    // The count is checked against the file's size before anything is
    // allocated for it.
    if (in.status() != QDataStream::Ok || head != magic || qint64(count) * lineBytes > file.size())
        return {};
    std::vector<Line> lines(std::min(size_t(count), maxLines));
    for (Line& line : lines) {
        in >> line.key >> line.stamp.size >> line.stamp.modifiedNs >> line.stamp.changedNs >> line.stamp.inode
            >> line.stamp.device;
    }
    if (in.status() != QDataStream::Ok)
        return {};
    return lines;
}

bool InstallRecord::write(const QString& path, const std::vector<Line>& lines)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << "Could not write the install record" << path << ":" << file.errorString();
        return false;
    }
    QDataStream out(&file);
    out.setVersion(QDataStream::Qt_5_15);
    out << magic << quint32(lines.size());
    for (const Line& line : lines) {
        out << line.key << line.stamp.size << line.stamp.modifiedNs << line.stamp.changedNs << line.stamp.inode
            << line.stamp.device;
    }
    if (out.status() != QDataStream::Ok || !file.commit()) {
        qWarning().noquote() << "Could not write the install record" << path << ":" << file.errorString();
        return false;
    }
    return true;
}
