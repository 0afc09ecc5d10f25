#include "encryption.h"

#include "keyringstore.h"
#include "productsettings.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <QMutex>
#include <QUuid>
#include <QtDebug>

#include <exception>
#include <memory>
#include <string>

namespace {

QMutex instanceMutex;
std::unique_ptr<Encryption> currentInstance;
KeyStore* keyStoreForTests = nullptr;

KeyStore& keyStore()
{
    if (keyStoreForTests)
        return *keyStoreForTests;
    static KeyRingStore keyRing;
    return keyRing;
}

const CryptoPP::byte* bytes(const QByteArray& data)
{
    return reinterpret_cast<const CryptoPP::byte*>(data.constData());
}

// Runs the whole message through the cipher mode; padding is added on the way
// in and checked on the way out.
template <typename Mode>
bool transform(const QByteArray& key, const QByteArray& iv, const QByteArray& input, QByteArray& out)
{
    if (key.size() != Encryption::keySize) {
        qCritical("Encryption error: no key could be had from the key ring");
        return false;
    }
    try {
        Mode mode(bytes(key), size_t(key.size()), bytes(iv));
        std::string result;
        CryptoPP::StringSource source(
            bytes(input), size_t(input.size()), true,
            new CryptoPP::StreamTransformationFilter(mode, new CryptoPP::StringSink(result),
                                                     CryptoPP::StreamTransformationFilter::PKCS_PADDING));
        out = QByteArray(result.data(), int(result.size()));
        return true;
    } catch (const std::exception& error) {
        qCritical("Encryption error: %s", error.what());
        return false;
    }
}

} // namespace

Encryption* Encryption::instance()
{
    // Main thread only in the launcher; the lock makes a second caller wait
    // for the same instance rather than build another one.
    QMutexLocker lock(&instanceMutex);
    if (!currentInstance)
        currentInstance = std::make_unique<Encryption>(keyStore());
    return currentInstance.get();
}

void Encryption::setKeyStoreForTests(KeyStore* store)
{
    QMutexLocker lock(&instanceMutex);
    keyStoreForTests = store;
    currentInstance.reset();
}

Encryption::Encryption(KeyStore& store)
    : m_service(QStringLiteral("vizazore"))
    , m_keyName(QStringLiteral("vyr-launcher"))
    , m_iv(ProductSettings::instance().credentialsIv())
{
    loadKey(store);
}

void Encryption::loadKey(KeyStore& store)
{
    const KeyStore::ReadResult read = store.read(m_service, m_keyName);
    switch (read.status) {
    case KeyStore::ReadStatus::Found:
        if (read.data.size() == keySize) {
            m_key = read.data;
            return;
        }
        // The launcher only ever writes 16-byte keys: this entry is damaged
        // or not ours. Like any other key-ring trouble it is left as it is.
        qCritical() << "The key chain entry holds" << read.data.size()
                    << "bytes, not a 16-byte key; stored credentials cannot be read or written in this run";
        return;
    case KeyStore::ReadStatus::NotFound:
        qDebug() << "Could not read from key chain:" << read.error;
        storeNewKey(store);
        return;
    case KeyStore::ReadStatus::Failed:
        qCritical() << "Could not read from key chain:" << read.error
                    << "- stored credentials are left untouched and cannot be read or written in this run";
        return;
    }
}

void Encryption::storeNewKey(KeyStore& store)
{
    qInfo() << "Storing encryption key";
    const QByteArray key = QUuid::createUuid().toRfc4122();
    const KeyStore::WriteResult written = store.write(m_service, m_keyName, key);
    if (!written.ok) {
        qCritical() << "Could not write to key chain:" << written.error;
        return;
    }
    m_key = key;
}

bool Encryption::encrypt(const QByteArray& plain, QByteArray& out) const
{
    return transform<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(m_key, m_iv, plain, out);
}

bool Encryption::decrypt(const QByteArray& encrypted, QByteArray& out) const
{
    return transform<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>(m_key, m_iv, encrypted, out);
}
