/*
 * Tests how Encryption seals credentials with AES-128-CBC under a key kept in a key ring, with
 * in-memory stores in place of the real one. Constructing an Encryption starts the question for
 * the key on another thread, and hasKey(), encrypt() and decrypt() wait for the answer. A missing
 * entry leads to a new stored key; any other trouble leaves the object without a key. Failed
 * operations return false, log a reason and leave the output array alone, which the tests check
 * through LogCapture and a marker value.
 */
#include "encryption.h"

#include "heldkeystore.h"
#include "memorykeystore.h"
#include "productsettings.h"
#include "logcapture.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;

namespace {

// Service and key name must match those Encryption asks for. Otherwise a prepared store would look
// empty to it, and it would write a new key instead of using the test's key.
const QString service = QStringLiteral("vizazore");
const QString keyName = QStringLiteral("vyr-launcher");
const QByteArray keyA = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QByteArray keyB = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");
// Stands for "left as it was": a failed call must not touch the caller's array.
const QByteArray untouched = QByteArrayLiteral("untouched");

// A store is not copied: a key question may be reading it.
std::unique_ptr<MemoryKeyStore> storeWithKey(const QByteArray& key)
{
    auto store = std::make_unique<MemoryKeyStore>();
    store->setEntry(service, keyName, key);
    return store;
}

} // namespace

// Files written by one build must be readable by the next: the mode, the
// padding and the built-in initialisation vector are part of the file format.
TEST(Encryption, MatchesAes128CbcWithPkcs7AndTheBuiltInVector)
{
    // The expected bytes below depend on this vector, so the test stops here if it has changed.
    ASSERT_EQ(ProductSettings::instance().credentialsIv().toHex(), QByteArray("5ac81b49227d3bd3157eba7cc71a9770"));
    // Locals are destroyed in reverse order: with the owner declared first, the store outlives the
    // Encryption that refers to it.
    const auto storeOwner = storeWithKey(keyA);
    MemoryKeyStore& store = *storeOwner;
    Encryption encryption(store);

    // The 11 bytes of "credentials" are filled up with five bytes of value 5. Empty text becomes a
    // whole block of padding, so it too encrypts to 16 bytes.
    const struct {
        QByteArray plain;
        QByteArray expected;
    } cases[] = {
        {QByteArrayLiteral("credentials"), QByteArray::fromHex("43dcc94be3ff3401cb7c21b0dc884fdb")},
        {QByteArray(), QByteArray::fromHex("257900f1cfb018bb477b8efdce7a88d3")},
    };
    for (const auto& c : cases) {
        QByteArray encrypted;
        EXPECT_TRUE(encryption.encrypt(c.plain, encrypted));
        EXPECT_EQ(encrypted.toHex(), c.expected.toHex()) << c.plain.constData();
        QByteArray decrypted;
        // Decryption starts from the fixed bytes and not from the result above, so an error made
        // alike in both directions cannot cancel out.
        EXPECT_TRUE(encryption.decrypt(c.expected, decrypted));
        EXPECT_EQ(decrypted, c.plain);
    }
}

TEST(Encryption, CiphertextIsTheTextPaddedToTheNextWholeBlock)
{
    const auto storeOwner = storeWithKey(keyA);
    MemoryKeyStore& store = *storeOwner;
    Encryption encryption(store);

    // Padding adds at least one byte, so the size is (n / 16 + 1) * 16: 15 gives 16, but 16
    // already gives 32, and 1000 gives 63 blocks or 1008 bytes.
    const struct {
        int plainSize;
        int encryptedSize;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}};
    for (const auto& c : cases) {
        const QByteArray plain(c.plainSize, 'x');
        QByteArray encrypted;
        ASSERT_TRUE(encryption.encrypt(plain, encrypted));
        EXPECT_EQ(encrypted.size(), c.encryptedSize) << "plain size " << c.plainSize;
        QByteArray decrypted;
        ASSERT_TRUE(encryption.decrypt(encrypted, decrypted));
        EXPECT_EQ(decrypted, plain);
    }
}

TEST(Encryption, WrongKeyOrDamagedDataIsACipherErrorThatLeavesTheOutputAlone)
{
    const auto storeAOwner = storeWithKey(keyA);
    MemoryKeyStore& storeA = *storeAOwner;
    const auto storeBOwner = storeWithKey(keyB);
    MemoryKeyStore& storeB = *storeBOwner;
    Encryption encryptionA(storeA);
    Encryption encryptionB(storeB);
    QByteArray sealed;
    ASSERT_TRUE(encryptionA.encrypt(QByteArrayLiteral("a login token of some length"), sealed));

    // The sealed text of 28 characters takes 32 bytes, so its first 15 are less than one block,
    // and 20 bytes are no whole number of blocks. Empty data is refused too, since even empty text
    // encrypts to a full block. The wrong key shows up through the padding, and fixed keys, vector
    // and text make that result repeatable.
    const struct {
        const char* name;
        const Encryption& encryption;
        QByteArray data;
    } cases[] = {
        {"other key", encryptionB, sealed},
        {"20 bytes", encryptionA, QByteArray(20, '\x5a')},
        {"truncated", encryptionA, sealed.left(15)},
        {"empty", encryptionA, QByteArray()},
    };
    for (const auto& c : cases) {
        LogCapture log;
        QByteArray out = untouched;
        EXPECT_FALSE(c.encryption.decrypt(c.data, out)) << c.name;
        EXPECT_EQ(out, untouched) << c.name;
        // An ASSERT is needed because first() below must not be called on an empty list.
        ASSERT_EQ(log.messages().size(), 1) << c.name << "\n" << log.joined().toStdString();
        const QString line = log.messages().first();
        EXPECT_TRUE(line.startsWith(QLatin1String("Encryption error: "))) << line.toStdString();
        EXPECT_GT(line.size(), int(qstrlen("Encryption error: "))) << "the cipher library's reason is missing";
    }
}

// The two objects stand for two launcher starts on one key ring. The first one's capture ends with
// its block, so the second can demand a log without any message, its construction included.
TEST(Encryption, FirstStartStoresANewKeyThatLaterStartsReuseSilently)
{
    MemoryKeyStore store;
    QByteArray sealed;
    {
        LogCapture log;
        Encryption first(store);
        EXPECT_TRUE(first.hasKey()); // the answer is awaited here
        EXPECT_EQ(log.count(QStringLiteral("Could not read from key chain:")), 1) << log.joined().toStdString();
        EXPECT_EQ(log.count(QStringLiteral("Storing encryption key")), 1);
        ASSERT_TRUE(first.encrypt(QByteArrayLiteral("secret"), sealed));
    }
    ASSERT_TRUE(store.hasEntry(service, keyName));
    const QByteArray key = store.entry(service, keyName);
    EXPECT_EQ(key.size(), 16);
    EXPECT_NE(key, QByteArray(16, '\0'));

    LogCapture log;
    Encryption second(store);
    EXPECT_TRUE(second.hasKey());
    EXPECT_TRUE(log.messages().isEmpty()) << log.joined().toStdString();
    EXPECT_EQ(store.entry(service, keyName), key);
    // Each start reads once, and only the first writes.
    EXPECT_EQ(store.reads, 2);
    EXPECT_EQ(store.writes, 1);
    QByteArray plain;
    EXPECT_TRUE(second.decrypt(sealed, plain));
    EXPECT_EQ(plain, QByteArrayLiteral("secret"));
}

// Only a missing entry may be answered with a new key; every other answer of
// the key ring keeps the key that the stored credentials need.
TEST(Encryption, KeyRingTroubleLeavesTheEntryAndTheRunWithoutKey)
{
    // hasEntry tells a missing entry from an empty one, which have the same bytes but different
    // outcomes: an empty entry is kept as it is, while a missing one leads to a write. In the
    // "absent" case the key ring itself cannot be reached, so nothing may be written. In "refused
    // write" the single attempt fails, and the new key is not used for this run either.
    const struct {
        const char* name;
        bool hasEntry;
        QByteArray entry;
        QString readFailure;
        QString writeFailure;
        int expectedWrites;
        const char* expectedLog;
    } cases[] = {
        {"locked", true, keyA, QStringLiteral("The key ring is locked"), QString(), 0, "Could not read from key chain:"},
        {"absent", false, QByteArray(), QStringLiteral("Could not connect"), QString(), 0,
         "Could not read from key chain:"},
        {"short entry", true, QByteArray(8, 'k'), QString(), QString(), 0, "not a 16-byte key"},
        {"empty entry", true, QByteArray(), QString(), QString(), 0, "not a 16-byte key"},
        {"refused write", false, QByteArray(), QString(), QStringLiteral("Access denied"), 1,
         "Could not write to key chain:"},
    };
    for (const auto& c : cases) {
        MemoryKeyStore store;
        if (c.hasEntry)
            store.setEntry(service, keyName, c.entry);
        // The failures have to be set before the Encryption is built, because its constructor
        // already starts the question that meets them.
        store.readFailure = c.readFailure;
        store.writeFailure = c.writeFailure;

        // Declared outside the block so that the object outlives the first capture; the second
        // capture then counts the messages of the two operations alone.
        std::unique_ptr<Encryption> built;
        {
            LogCapture log;
            built = std::make_unique<Encryption>(store);
            EXPECT_FALSE(built->hasKey()) << c.name;
            EXPECT_EQ(log.count(QString::fromLatin1(c.expectedLog)), 1) << c.name << "\n" << log.joined().toStdString();
        }
        const Encryption& encryption = *built;
        // Asking again must give the same answer without a further write, which the count below
        // shows.
        EXPECT_FALSE(encryption.hasKey()) << c.name;
        EXPECT_EQ(store.writes, c.expectedWrites) << c.name;
        EXPECT_EQ(store.hasEntry(service, keyName), c.hasEntry) << c.name;
        EXPECT_EQ(store.entry(service, keyName), c.entry) << c.name;

        LogCapture log;
        QByteArray encrypted = untouched;
        QByteArray decrypted = untouched;
        EXPECT_FALSE(encryption.encrypt(QByteArrayLiteral("secret"), encrypted)) << c.name;
        EXPECT_FALSE(encryption.decrypt(QByteArray(16, 'x'), decrypted)) << c.name;
        EXPECT_EQ(encrypted, untouched) << c.name;
        EXPECT_EQ(decrypted, untouched) << c.name;
        EXPECT_EQ(log.count(QStringLiteral("Encryption error: ")), 2) << c.name;
    }
}

// A launcher object that never asks for its key, and a store that goes away
// right after it: the question's thread, which may start only later, is done
// with the store before the store is gone.
TEST(Encryption, AStoreGoneRightAfterTheQuestionIsNeverReadAfterwards)
{
    // Whether the thread starts before or after the store goes is a matter of timing, so many
    // rounds are run to meet both orders.
    for (int i = 0; i < 200; ++i) {
        auto store = std::make_unique<MemoryKeyStore>();
        store->setEntry(service, keyName, keyA);
        { Encryption unused(*store); }
        store.reset();
    }
    Encryption::waitForKeyQuestions();
}

// A locked key ring whose unlock prompt nobody answers: the wait ends after
// its limit with the window's events served meanwhile, and the run goes on
// without a key, even when the answer comes later.
TEST(Encryption, AKeyRingThatNeverAnswersIsAFailureAfterABoundedWaitThatRunsTheEventLoop)
{
    HeldKeyStore store;
    store.setEntry(service, keyName, keyA);
    LogCapture log;
    const Encryption encryption(store, 200ms);

    bool eventServed = false;
    // A zero timer fires only when an event loop runs, and the wait inside encrypt() is the one
    // place here where that can happen.
    QTimer::singleShot(0, [&eventServed] { eventServed = true; });
    QByteArray out = untouched;
    EXPECT_FALSE(encryption.encrypt(QByteArrayLiteral("secret"), out));
    EXPECT_TRUE(eventServed);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(log.count(QStringLiteral("The key ring did not answer within 0.2 s")), 1) << log.joined().toStdString();

    // The held answer now arrives on another thread, so the test polls for it; the 60 s limit
    // turns a missing answer into a failed ASSERT instead of a hang.
    store.release();
    QElapsedTimer guard;
    guard.start();
    while (store.answered() == 0 && guard.elapsed() < 60000)
        QThread::msleep(5);
    ASSERT_EQ(store.answered(), 1);
    // The late answer carries a valid key, but it is not taken up. The message count stays at one,
    // so later calls do not report another timeout, and no new key replaces the entry.
    EXPECT_FALSE(encryption.hasKey());
    EXPECT_FALSE(encryption.decrypt(QByteArray(16, 'x'), out));
    EXPECT_EQ(log.count(QStringLiteral("The key ring did not answer")), 1);
    EXPECT_EQ(store.writes, 0);
}

// The cipher reads sixteen bytes of the vector whatever its length: a vector
// of another length is refused at start and by every operation.
TEST(Encryption, AVectorThatIsNotSixteenBytesIsRefusedNeverReadPast)
{
    for (const QByteArray& iv : {QByteArray(8, '\x11'), QByteArray(), QByteArray(17, '\x11')}) {
        SCOPED_TRACE(iv.size());
        // The store holds a good key, so the failures below can come only from the vector.
        const auto storeOwner = storeWithKey(keyA);
        MemoryKeyStore& store = *storeOwner;
        LogCapture log;
        const Encryption encryption(store, Encryption::defaultKeyWait, iv);
        // One message comes from the constructor; the two counted at the end come from encrypt()
        // and decrypt(), one each.
        EXPECT_EQ(log.count(QStringLiteral("The credentials initialisation vector is %1 bytes long, not 16").arg(iv.size())), 1);
        QByteArray out = untouched;
        EXPECT_FALSE(encryption.encrypt(QByteArrayLiteral("secret"), out));
        EXPECT_FALSE(encryption.decrypt(QByteArray(16, 'x'), out));
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(log.count(QStringLiteral("Encryption error: the initialisation vector is %1 bytes long").arg(iv.size())), 2);
    }
}
