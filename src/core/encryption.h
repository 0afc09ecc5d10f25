#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFuture>
#include <QString>

#include <chrono>

class KeyStore;

// Encrypts the stored credentials with AES-128 in CBC mode and PKCS #7
// padding: no header, no stored initialisation vector, no checksum. The
// 16-byte key lives in the key store and never on disk; the initialisation
// vector is a product setting, the same for every file and every run.
//
// The key store is asked once, when the instance is built, on a thread of its
// own: a key of 16 bytes is kept; a missing entry is answered with a new key;
// any other answer (a locked or absent key ring, an entry of another length)
// leaves the run without a key, and the entry alone, so the credentials
// encrypted with it can be read again once the key ring is back.
//
// The first use that needs the key waits for the answer, at most keyWait
// after the question was asked, with the caller's event loop running: a
// locked key ring whose prompt nobody answers must not freeze the window. No
// answer in time counts as a failure for the whole run. Callers must expect
// their own events to run during that wait (UserInformation does).
class Encryption
{
public:
    static constexpr std::chrono::milliseconds defaultKeyWait{5000};

    static Encryption* instance();

    // Tests only: later instances read their key from `store` (nullptr: the
    // user's key ring) and wait at most keyWait for it, and the next
    // instance() call builds a fresh object.
    static void setKeyStoreForTests(KeyStore* store, std::chrono::milliseconds keyWait = defaultKeyWait);

    // Returns once no key question runs. A key store that goes away before
    // the launcher ends (a test's) waits here first: a question asked of it
    // runs on a thread of its own and may not even have started yet.
    static void waitForKeyQuestions();

    // Starts asking `store`, which must outlive the question. The
    // initialisation vector is the product setting unless one is given; one
    // that is not 16 bytes long makes every operation fail.
    explicit Encryption(KeyStore& store, std::chrono::milliseconds keyWait = defaultKeyWait);
    Encryption(KeyStore& store, std::chrono::milliseconds keyWait, const QByteArray& iv);

    // These wait for the key ring's answer when it has not come yet.
    bool hasKey() const;

    // Both leave `out` as it was and return false on failure (no key, a cipher
    // error such as bad padding or a length that is not a multiple of 16).
    bool encrypt(const QByteArray& plain, QByteArray& out) const;
    bool decrypt(const QByteArray& encrypted, QByteArray& out) const;

    static constexpr int keySize = 16;

private:
    QByteArray key() const;

    QString m_service;
    QString m_keyName;
    QByteArray m_iv;
    QFuture<QByteArray> m_key; // the key, or empty when the run has none
    QDeadlineTimer m_keyDeadline;
    std::chrono::milliseconds m_keyWait;
    mutable bool m_keyWaitExpired = false;
};
