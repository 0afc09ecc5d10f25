/*
 * Parks reads and writes on a condition variable until release() sets a flag that stays set, then
 * lets the MemoryKeyStore base answer.
 */
#include "heldkeystore.h"

HeldKeyStore::~HeldKeyStore()
{
    release();
    std::unique_lock<std::mutex> lock(m_mutex);
    // A woken call still uses the mutex and counters, so the members must stay until m_inCall is
    // back to 0.
    m_changed.wait(lock, [this] { return m_inCall == 0; });
}

void HeldKeyStore::holdUntilReleased()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_inCall;
    m_changed.wait(lock, [this] { return m_released; });
}

KeyStore::ReadResult HeldKeyStore::read(const QString& service, const QString& key)
{
    holdUntilReleased();
    // Runs without m_mutex, which holdUntilReleased() has given up; the call counts as answered
    // only afterwards.
    const ReadResult result = MemoryKeyStore::read(service, key);
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_inCall;
    ++m_answered;
    m_changed.notify_all();
    return result;
}

KeyStore::WriteResult HeldKeyStore::write(const QString& service, const QString& key, const QByteArray& data)
{
    holdUntilReleased();
    const WriteResult result = MemoryKeyStore::write(service, key, data);
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_inCall;
    ++m_answered;
    m_changed.notify_all();
    return result;
}

void HeldKeyStore::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

int HeldKeyStore::answered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answered;
}
