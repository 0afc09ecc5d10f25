#pragma once

#include "keystore.h"

#include <QHash>
#include <QPair>

// A key store in memory whose answers a test can turn into the failures of a
// real key ring (locked, absent, refusing writes).
class MemoryKeyStore : public KeyStore
{
public:
    ReadResult read(const QString& service, const QString& key) override;
    WriteResult write(const QString& service, const QString& key, const QByteArray& data) override;

    QByteArray entry(const QString& service, const QString& key) const;
    bool hasEntry(const QString& service, const QString& key) const;
    void setEntry(const QString& service, const QString& key, const QByteArray& data);

    // Non-empty: reads fail with this text (a locked or absent key ring).
    QString readFailure;
    // Non-empty: writes fail with this text.
    QString writeFailure;
    int reads = 0;
    int writes = 0;

private:
    QHash<QPair<QString, QString>, QByteArray> m_entries;
};
