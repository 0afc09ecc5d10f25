#pragma once

#include "keystore.h"

#include <QHash>
#include <QPair>

#include <mutex>

// A key store in memory whose answers a test can turn into the failures of a
// real key ring (locked, absent, refusing writes).
class MemoryKeyStore : public KeyStore
{
public:
    // Waits for the key questions still running: one may be about to read
    // this store from its own thread.
    ~MemoryKeyStore() override;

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
    // The question's thread reads and writes entries while the test reads them.
    mutable std::mutex m_entriesMutex;
    QHash<QPair<QString, QString>, QByteArray> m_entries;
};
