#pragma once

#include <QByteArray>
#include <QString>

// Where the credentials key lives. The launcher keeps it in the user's key
// ring; tests put an in-memory store in its place.
//
// Both calls block until the store has answered. A missing entry is told
// apart from every other failure, because only a missing entry may be
// answered with a new key: a key ring that is locked, absent or refuses
// access still holds the key that the stored credentials need.
class KeyStore
{
public:
    enum class ReadStatus {
        Found,
        NotFound,
        Failed,
    };

    struct ReadResult {
        ReadStatus status = ReadStatus::Failed;
        QByteArray data;
        QString error;
    };

    struct WriteResult {
        bool ok = false;
        QString error;
    };

    virtual ~KeyStore();

    virtual ReadResult read(const QString& service, const QString& key) = 0;
    virtual WriteResult write(const QString& service, const QString& key, const QByteArray& data) = 0;
};
