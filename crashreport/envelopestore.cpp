/*
 * Keeps envelopes as files in one folder, from writing until removal. A write goes to a temporary
 * name and is renamed to its final one, and only final names are listed as pending, so a listing
 * shows finished files alone. The public operations that touch the folder hold the same mutex,
 * which keeps a listing, a write and a trim from overlapping within one store. open() has to
 * succeed before the first write, since write() does not create the folder.
 */
#include "envelopestore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace crashreport {

// A cap of zero or less becomes 1, so trimming leaves at least the newest envelope.
EnvelopeStore::EnvelopeStore(const QString& databasePath, int maxKept)
    : m_folder(QDir(databasePath).filePath(QStringLiteral("pending")))
    , m_maxKept(std::max(1, maxKept))
{
}

bool EnvelopeStore::open(QString* error)
{
    QMutexLocker lock(&m_mutex);
    if (!QDir().mkpath(m_folder) || !QFileInfo(m_folder).isDir()) {
        *error = QStringLiteral("cannot create the folder ") + m_folder;
        return false;
    }
    const QDir folder(m_folder);
    // Hidden files are included because an event id beginning with a dot would otherwise leave a
    // file that is never cleared.
    const QStringList leftovers =
        folder.entryList({QStringLiteral("*") + QLatin1String(temporarySuffix)}, QDir::Files | QDir::Hidden);
    for (const QString& name : leftovers)
        QFile::remove(folder.filePath(name));
    return true;
}

// For id "ab" the target is "ab.envelope" and the temporary file "ab.envelope.tmp"; the latter
// does not end in the suffix pending files are matched by.
QString EnvelopeStore::fileNameFor(const QString& eventId)
{
    return eventId + QLatin1String(suffix);
}

bool EnvelopeStore::write(const QString& eventId, const QByteArray& envelope, QString* path, QString* error)
{
    QMutexLocker lock(&m_mutex);
    const QString target = QDir(m_folder).filePath(fileNameFor(eventId));
    const QString temporary = target + QLatin1String(temporarySuffix);
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot open ") + temporary + QStringLiteral(": ") + file.errorString();
        return false;
    }
    // Reports carry the device and journey ids: for the user's eyes only, like
    // the envelopes the signal handler writes.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The flush pushes Qt's buffer out before the result is judged, so a full disk shows up here
    // and not after the rename.
    const bool written = file.write(envelope) == envelope.size() && file.flush();
    file.close();
    if (!written || file.error() != QFile::NoError) {
        *error = QStringLiteral("cannot write ") + temporary + QStringLiteral(": ") + file.errorString();
        QFile::remove(temporary);
        return false;
    }
    // QFile::rename does not overwrite: a second write for the same id fails here and the first
    // envelope stays.
    if (!QFile::rename(temporary, target)) {
        *error = QStringLiteral("cannot rename ") + temporary + QStringLiteral(" to ") + target;
        QFile::remove(temporary);
        return false;
    }
    *path = target;
    return true;
}

QStringList EnvelopeStore::pending() const
{
    QMutexLocker lock(&m_mutex);
    return pendingLocked();
}

// The caller must hold m_mutex. The mutex is not recursive, so enforceCap() calling pending()
// instead would deadlock.
QStringList EnvelopeStore::pendingLocked() const
{
    const QDir folder(m_folder);
    QFileInfoList files =
        folder.entryInfoList({QStringLiteral("*") + QLatin1String(suffix)}, QDir::Files | QDir::Hidden);
    // Equal modification times fall back to the file name, which keeps the order repeatable.
    std::stable_sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime aTime = a.lastModified();
        const QDateTime bTime = b.lastModified();
        return aTime != bTime ? aTime < bTime : a.fileName() < b.fileName();
    });
    QStringList paths;
    for (const QFileInfo& file : files)
        paths << file.filePath();
    return paths;
}

bool EnvelopeStore::remove(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    return QFile::remove(path);
}

void EnvelopeStore::enforceCap()
{
    QMutexLocker lock(&m_mutex);
    const QStringList paths = pendingLocked();
    // With 32 files and a cap of 30, indexes 0 and 1 go, the two oldest; at or below the cap the
    // loop does not run.
    for (int i = 0; i < paths.size() - m_maxKept; ++i)
        QFile::remove(paths.at(i));
}

} // namespace crashreport
