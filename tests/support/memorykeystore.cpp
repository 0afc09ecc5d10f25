/*
 * Answers key store reads and writes from a hash in memory, or with the failure text a test has
 * set. Both go through the entry methods, which take the mutex for each access, so a test may
 * plant or inspect entries meanwhile.
 */
#include "memorykeystore.h"

#include "encryption.h"

MemoryKeyStore::~MemoryKeyStore()
{
    // Must happen in the destructor body, while the entries and their mutex still exist.
    Encryption::waitForKeyQuestions();
}

KeyStore::ReadResult MemoryKeyStore::read(const QString& service, const QString& key)
{
    ++reads;
    ReadResult result;
    // A set failure wins over a stored entry.
    if (!readFailure.isEmpty()) {
        result.status = ReadStatus::Failed;
        result.error = readFailure;
    } else if (!hasEntry(service, key)) {
        result.status = ReadStatus::NotFound;
        result.error = QStringLiteral("Entry not found");
    } else {
        result.status = ReadStatus::Found;
        // The lock was released since hasEntry(), but no method removes entries, so the entry is
        // still there.
        result.data = entry(service, key);
    }
    return result;
}

KeyStore::WriteResult MemoryKeyStore::write(const QString& service, const QString& key, const QByteArray& data)
{
    ++writes;
    WriteResult result;
    // A failing write is counted too, but leaves the stored entry as it was.
    if (!writeFailure.isEmpty()) {
        result.error = writeFailure;
        return result;
    }
    setEntry(service, key, data);
    result.ok = true;
    return result;
}

QByteArray MemoryKeyStore::entry(const QString& service, const QString& key) const
{
    std::lock_guard<std::mutex> lock(m_entriesMutex);
    // A missing entry gives an empty array; hasEntry() tells it from an empty one.
    return m_entries.value(qMakePair(service, key));
}

bool MemoryKeyStore::hasEntry(const QString& service, const QString& key) const
{
    std::lock_guard<std::mutex> lock(m_entriesMutex);
    return m_entries.contains(qMakePair(service, key));
}

void MemoryKeyStore::setEntry(const QString& service, const QString& key, const QByteArray& data)
{
    std::lock_guard<std::mutex> lock(m_entriesMutex);
    m_entries.insert(qMakePair(service, key), data);
}
