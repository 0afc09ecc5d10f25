#pragma once

#include <QByteArray>
#include <QString>

// A file on its way into place: written unnamed in the destination's folder
// where the file system allows (nothing of it shows, and nothing is left by a
// crash), else under a temporary name of its own beside the destination
// ("<name>.<random>.tmp", which the cleaners remove). Published under the
// destination's name in one step, replacing what was there, only when the
// writer says so; discarded otherwise.
class PendingFile
{
public:
    // The destination's folder must exist. mode: the permission bits.
    PendingFile(const QString& destination, int mode);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // False when no file could be made; errno says why.
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Made unnamed: it took its permission bits at creation, less the mask.
    bool isUnnamed() const { return m_unnamed; }

    // Writes all of data; false with errno set when the file takes less.
    bool write(const char* data, qint64 size);

    // Hands what was written so far to the disk without waiting for it, so
    // the sync before a build is recorded finds little left to write.
    // publish() does it for what is left; a writer that publishes on another
    // thread calls it first, where the cost falls on the writing thread.
    void startWriteBack();

    // Closes the file and puts it in place. False with errno set when it
    // cannot; the file is then gone.
    bool publish();
    // Closes and removes the file.
    void discard();

private:
    QByteArray m_destination;
    QByteArray m_temporaryName;
    int m_fd = -1;
    bool m_unnamed = false;
    qint64 m_written = 0;
    qint64 m_writeBackStart = 0;
};
