#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace crashreport {

// The "pending" folder of the database: every envelope is written here
// before it is sent and removed once the service has accepted it, so nothing
// is lost when the service is down or the process ends first.
class EnvelopeStore
{
public:
    EnvelopeStore(const QString& databasePath, int maxKept);

    // Creates the folder with its parents and removes half-written files of an
    // earlier run. False with a reason when the folder cannot be used.
    bool open(QString* error);

    QString folder() const { return m_folder; }
    static QString fileNameFor(const QString& eventId);

    // Written under a temporary name and renamed into place, so a crash never
    // leaves a half envelope under a name that would be sent.
    bool write(const QString& eventId, const QByteArray& envelope, QString* path, QString* error);
    // Oldest first.
    QStringList pending() const;
    bool remove(const QString& path);
    // Drops the oldest envelopes beyond the cap.
    void enforceCap();

    static constexpr const char* suffix = ".envelope";
    static constexpr const char* temporarySuffix = ".tmp";

private:
    QStringList pendingLocked() const;

    mutable QMutex m_mutex;
    QString m_folder;
    int m_maxKept;
};

} // namespace crashreport
