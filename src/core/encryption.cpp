#include "encryption.h"

#include "keyringstore.h"
#include "productsettings.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <QEventLoop>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QMutex>
#include <QTimer>
#include <QUuid>
#include <QWaitCondition>
#include <QtDebug>

#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace {

QMutex instanceMutex;
std::unique_ptr<Encryption> currentInstance;
KeyStore* keyStoreForTests = nullptr;
std::chrono::milliseconds keyWaitForTests = Encryption::defaultKeyWait;

// Key questions whose thread has not finished with its store yet.
QMutex questionsMutex;
QWaitCondition questionsEnded;
int questionsRunning = 0;

KeyStore& keyStore()
{
    if (keyStoreForTests)
        return *keyStoreForTests;
    // Never destroyed: a question the key ring never answers keeps using it.
    static KeyRingStore* const keyRing = new KeyRingStore;
    return *keyRing;
}

const CryptoPP::byte* bytes(const QByteArray& data)
{
    return reinterpret_cast<const CryptoPP::byte*>(data.constData());
}

QByteArray storeNewKey(KeyStore& store, const QString& service, const QString& keyName)
{
    qInfo() << "Storing encryption key";
    const QByteArray key = QUuid::createUuid().toRfc4122();
    const KeyStore::WriteResult written = store.write(service, keyName, key);
    if (!written.ok) {
        qCritical() << "Could not write to key chain:" << written.error;
        return {};
    }
    return key;
}

// The key, or empty when this run has none.
QByteArray loadKey(KeyStore& store, const QString& service, const QString& keyName)
{
    const KeyStore::ReadResult read = store.read(service, keyName);
    switch (read.status) {
    case KeyStore::ReadStatus::Found:
        if (read.data.size() == Encryption::keySize)
            return read.data;
        // The launcher only ever writes 16-byte keys: this entry is damaged
        // or not ours. Like any other key-ring trouble it is left as it is.
        qCritical() << "The key chain entry holds" << read.data.size()
                    << "bytes, not a 16-byte key; stored credentials cannot be read or written in this run";
        return {};
    case KeyStore::ReadStatus::NotFound:
        qDebug() << "Could not read from key chain:" << read.error;
        return storeNewKey(store, service, keyName);
    case KeyStore::ReadStatus::Failed:
        qCritical() << "Could not read from key chain:" << read.error
                    << "- stored credentials are left untouched and cannot be read or written in this run";
        return {};
    }
    return {};
}

// Asks on a thread of its own, never the thread pool's: a question that is
// never answered keeps its thread until the process ends.
QFuture<QByteArray> askForKey(KeyStore& store, const QString& service, const QString& keyName)
{
    auto answer = std::make_shared<QFutureInterface<QByteArray>>();
    answer->reportStarted();
    {
        QMutexLocker lock(&questionsMutex);
        ++questionsRunning;
    }
    std::thread([answer, &store, service, keyName] {
        const QByteArray key = loadKey(store, service, keyName);
        {
            QMutexLocker lock(&questionsMutex);
            --questionsRunning;
            questionsEnded.wakeAll();
        }
        answer->reportResult(key);
        answer->reportFinished();
    }).detach();
    return answer->future();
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
    // The cipher reads a whole block of it, whatever its length.
    if (iv.size() != Encryption::keySize) {
        qCritical("Encryption error: the initialisation vector is %d bytes long, not 16", int(iv.size()));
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
    // for the same instance rather than build another one. Building waits on
    // nothing.
    QMutexLocker lock(&instanceMutex);
    if (!currentInstance)
        currentInstance = std::make_unique<Encryption>(keyStore(), keyStoreForTests ? keyWaitForTests : defaultKeyWait);
    return currentInstance.get();
}

void Encryption::waitForKeyQuestions()
{
    QMutexLocker lock(&questionsMutex);
    while (questionsRunning > 0)
        questionsEnded.wait(&questionsMutex);
}

void Encryption::setKeyStoreForTests(KeyStore* store, std::chrono::milliseconds keyWait)
{
    QMutexLocker lock(&instanceMutex);
    keyStoreForTests = store;
    keyWaitForTests = keyWait;
    currentInstance.reset();
}

Encryption::Encryption(KeyStore& store, std::chrono::milliseconds keyWait)
    : Encryption(store, keyWait, ProductSettings::instance().credentialsIv())
{
}

Encryption::Encryption(KeyStore& store, std::chrono::milliseconds keyWait, const QByteArray& iv)
    : m_service(QStringLiteral("vizazore"))
    , m_keyName(QStringLiteral("vyr-launcher"))
    , m_iv(iv)
    , m_keyDeadline(keyWait)
    , m_keyWait(keyWait)
{
    if (m_iv.size() != keySize)
        qCritical("The credentials initialisation vector is %d bytes long, not 16: stored credentials cannot be "
                  "read or written",
                  int(m_iv.size()));
    m_key = askForKey(store, m_service, m_keyName);
}

QByteArray Encryption::key() const
{
    if (!m_key.isFinished() && !m_keyWaitExpired) {
        // Timers, network replies and the window go on meanwhile.
        QEventLoop loop;
        QFutureWatcher<QByteArray> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(m_key);
        QTimer::singleShot(int(m_keyDeadline.remainingTime()), &loop, &QEventLoop::quit);
        if (!m_key.isFinished())
            loop.exec();
        // The loop also ends when the application quits; only the deadline
        // makes the failure final.
        if (!m_key.isFinished() && m_keyDeadline.hasExpired() && !m_keyWaitExpired) {
            m_keyWaitExpired = true;
            qCritical().noquote() << QStringLiteral("The key ring did not answer within %1 s").arg(m_keyWait.count() / 1000.0)
                                  << "- stored credentials are left untouched and cannot be read or written in this run";
        }
    }
    // An answer after the deadline is not taken: the run has gone on without.
    if (m_keyWaitExpired || !m_key.isFinished())
        return {};
    return m_key.result();
}

bool Encryption::hasKey() const
{
    return key().size() == keySize;
}

bool Encryption::encrypt(const QByteArray& plain, QByteArray& out) const
{
    return transform<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(key(), m_iv, plain, out);
}

bool Encryption::decrypt(const QByteArray& encrypted, QByteArray& out) const
{
    return transform<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>(key(), m_iv, encrypted, out);
}
