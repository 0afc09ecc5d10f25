#pragma once

#include "memorykeystore.h"

#include <condition_variable>
#include <mutex>

// A key store whose answers are held back until release(): a key ring whose
// unlock prompt nobody answers, for as long as the test wants. The entries
// and failures are those of a MemoryKeyStore. Destroying it releases what is
// still held and waits until every call has returned.
class HeldKeyStore : public MemoryKeyStore
{
public:
    ~HeldKeyStore() override;

    ReadResult read(const QString& service, const QString& key) override;
    WriteResult write(const QString& service, const QString& key, const QByteArray& data) override;

    void release();
    // Calls that have returned.
    int answered() const;

private:
    void holdUntilReleased();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_inCall = 0;
    int m_answered = 0;
};
