#pragma once

#include <QByteArray>
#include <QString>

class KeyStore;

// Encrypts the stored credentials with AES-128 in CBC mode and PKCS #7
// padding: no header, no stored initialisation vector, no checksum. The
// 16-byte key lives in the key store and never on disk; the initialisation
// vector is a product setting, the same for every file and every run.
//
// The key store is asked once, when the instance is built: a key of 16 bytes
// is kept; a missing entry is answered with a new key; any other answer (a
// locked or absent key ring, an entry of another length) leaves the run
// without a key, and the entry alone, so the credentials encrypted with it
// can be read again once the key ring is back.
class Encryption
{
public:
    static Encryption* instance();

    // Tests only: later instances read their key from `store` (nullptr: the
    // user's key ring), and the next instance() call builds a fresh object.
    static void setKeyStoreForTests(KeyStore* store);

    explicit Encryption(KeyStore& store);

    bool hasKey() const { return !m_key.isEmpty(); }

    // Both leave `out` as it was and return false on failure (no key, a cipher
    // error such as bad padding or a length that is not a multiple of 16).
    bool encrypt(const QByteArray& plain, QByteArray& out) const;
    bool decrypt(const QByteArray& encrypted, QByteArray& out) const;

    static constexpr int keySize = 16;

private:
    void loadKey(KeyStore& store);
    void storeNewKey(KeyStore& store);

    QString m_service;
    QString m_keyName;
    QByteArray m_key;
    QByteArray m_iv;
};
