/*
 * Runs UserInformation against real files in the launcher's data folder and a key store held in
 * memory. Most cases store a login, call restart() to stand for the next launcher run, and check
 * what the new instance finds in the files, the settings and the key store. The credentials file
 * is encrypted with a key from the key store, while the auxiliary file is plain text. Other cases
 * make the key, the file or the folder unusable and check that a stored login is neither lost nor
 * brought back after a logout. The last two use a key store that holds its answer back, to check
 * waiting and commands that arrive meanwhile.
 */
#include "userinformation.h"

#include "encryption.h"
#include "heldkeystore.h"
#include "memorykeystore.h"
#include "logcapture.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

#include <sys/stat.h>

namespace {

// The entry under which the encryption key sits in the key store. Tests use the same pair to plant
// a key and to look at the one in use, so it has to stay equal to what the encryption code asks
// for.
const QString service = QStringLiteral("vizazore");
const QString keyName = QStringLiteral("vyr-launcher");
// The two characters outside ASCII make the UTF-8 form longer than the text: 27 characters become
// 30 bytes. A size taken from the character count would be wrong.
const QString credentials = QStringLiteral("refresh-token-\u00e9\u4e16-0123456789");
const QString auxiliary = QStringLiteral("{\"accounts\":[{\"name\":\"J\u00f6rn\"}]}");

// Gives each test an empty data folder, fresh settings and a key store of its own. The singletons
// are reset on both sides of a test because they live as long as the process.
class UserInformationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::resetSettings();
        QDir(folder()).removeRecursively();
        // The path can also be a plain file, left by the test of the unusable folder. The
        // recursive removal deals with a folder and this call with a file, so both are needed.
        QFile::remove(folder());
        UserInformation::resetForTests();
        Encryption::setKeyStoreForTests(&store);
    }

    void TearDown() override
    {
        UserInformation::resetForTests();
        // The store is a member of the fixture and ends with it, so the pointer to it is taken
        // back here, while it is still valid.
        Encryption::setKeyStoreForTests(nullptr);
        QDir(folder()).removeRecursively();
        QFile::remove(folder());
        TestEnvironment::resetSettings();
    }

    // A new launcher run on the same files, settings and key store.
    UserInformation* restart()
    {
        UserInformation::resetForTests();
        Encryption::setKeyStoreForTests(&store);
        return UserInformation::instance();
    }

    static QString folder()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Zyk/Launcher");
    }
    static QString credentialsFile() { return folder() + QStringLiteral("/user_information"); }
    static QString auxiliaryFile() { return folder() + QStringLiteral("/auxiliary_user_information.json"); }

    // An unopenable file and an empty one both give an empty array. Where the difference matters,
    // the tests check for existence or assert that the bytes are not empty.
    static QByteArray contents(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A failed assertion leaves just this helper, not the calling test. Truncating keeps the
    // permissions of a file that already exists.
    static void writeContents(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(data), data.size());
    }

    // Gives the nine permission bits, or 0 when the path cannot be examined, which matches none of
    // the expected modes.
    static unsigned mode(const QString& path)
    {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777u : 0u;
    }

    // Puts a folder with content where a file is, so that removing it fails.
    static void blockRemoval(const QString& path)
    {
        QFile::remove(path);
        ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));
    }

    // Undoes blockRemoval() and puts the given bytes back at the path, as if the old file had been
    // there all along and could now be deleted.
    static void unblockRemoval(const QString& path, const QByteArray& leftBehind)
    {
        ASSERT_TRUE(QDir(path).removeRecursively());
        writeContents(path, leftBehind);
    }

    MemoryKeyStore store;
};

} // namespace

TEST_F(UserInformationTest, FirstStartHasNothingAndLeavesTheKeyRingAlone)
{
    UserInformation* info = UserInformation::instance();
    EXPECT_FALSE(info->getHasUserCredentials());
    EXPECT_FALSE(info->getHasAuxiliaryUserInformation());
    EXPECT_TRUE(info->getUserCredentials().isEmpty());
    EXPECT_TRUE(info->getAuxiliaryUserInformation().isEmpty());
    // With no stored file there is nothing to decrypt, so asking for the texts must not touch the
    // key ring, which could prompt the user for nothing.
    EXPECT_EQ(store.reads, 0);
    // SetUp removed the folder, so creating the instance is what made it.
    EXPECT_TRUE(QFileInfo(folder()).isDir());
}

TEST_F(UserInformationTest, StoredLoginComesBackAfterARestart)
{
    UserInformation* info = UserInformation::instance();
    info->setUserCredentials(credentials);
    info->setAuxiliaryUserInformation(auxiliary);
    EXPECT_TRUE(info->getHasUserCredentials());
    EXPECT_TRUE(info->getHasAuxiliaryUserInformation());
    // The store started empty: the first write of credentials created this 16-byte key.
    EXPECT_EQ(store.entry(service, keyName).size(), 16);

    const int plainSize = credentials.toUtf8().size();
    const QByteArray sealed = contents(credentialsFile());
    // Padding adds 1 to 16 bytes, so a text that already fills its blocks gets one more. The 30
    // bytes here give 16 * (30 / 16 + 1) = 32.
    EXPECT_EQ(sealed.size(), 16 * (plainSize / 16 + 1));
    EXPECT_FALSE(sealed.contains(QByteArrayLiteral("refresh-token")));
    EXPECT_EQ(contents(auxiliaryFile()), auxiliary.toUtf8());

    info = restart();
    EXPECT_TRUE(info->getHasUserCredentials());
    EXPECT_TRUE(info->getHasAuxiliaryUserInformation());
    EXPECT_EQ(info->getUserCredentials(), credentials);
    EXPECT_EQ(info->getAuxiliaryUserInformation(), auxiliary);
}

TEST_F(UserInformationTest, FilesAreReadableByTheUserOnly)
{
    // Left behind looser by an older build: tightened on the next write.
    ASSERT_TRUE(QDir().mkpath(folder()));
    // Qt gives owner, user, group and others one hexadecimal digit each, so 0x7755 is mode 0755
    // and 0x6644 below is 0644.
    ASSERT_TRUE(QFile::setPermissions(folder(), QFileDevice::Permissions(0x7755)));
    writeContents(credentialsFile(), QByteArray(16, 'x'));
    writeContents(auxiliaryFile(), "{}");
    ASSERT_TRUE(QFile::setPermissions(credentialsFile(), QFileDevice::Permissions(0x6644)));
    ASSERT_TRUE(QFile::setPermissions(auxiliaryFile(), QFileDevice::Permissions(0x6644)));
    // Proves that the files really start out loose; otherwise the checks for 0600 could pass
    // without anything having been tightened.
    ASSERT_EQ(mode(credentialsFile()), 0644u);

    UserInformation* info = restart();
    info->setUserCredentials(credentials);
    info->setAuxiliaryUserInformation(auxiliary);
    EXPECT_EQ(mode(folder()), 0700u);
    EXPECT_EQ(mode(credentialsFile()), 0600u);
    EXPECT_EQ(mode(auxiliaryFile()), 0600u);

    // And files made from nothing.
    QDir(folder()).removeRecursively();
    // The instance creates the folder when it starts, so after the deletion a new one is needed
    // before writing.
    info = restart();
    info->setUserCredentials(credentials);
    info->setAuxiliaryUserInformation(auxiliary);
    EXPECT_EQ(mode(folder()), 0700u);
    EXPECT_EQ(mode(credentialsFile()), 0600u);
    EXPECT_EQ(mode(auxiliaryFile()), 0600u);
}

TEST_F(UserInformationTest, TextsReadBackEndAtTheFirstZero)
{
    UserInformation* info = UserInformation::instance();
    // The zero sits in the middle of the text, so the part behind it is lost on reading back, for
    // the encrypted file and the plain one alike.
    info->setUserCredentials(QStringLiteral("token") + QChar(0) + QStringLiteral("tail"));
    info->setAuxiliaryUserInformation(QStringLiteral("{\"a\":1}") + QChar(0) + QStringLiteral("tail"));

    info = restart();
    EXPECT_EQ(info->getUserCredentials(), QStringLiteral("token"));
    EXPECT_EQ(info->getAuxiliaryUserInformation(), QStringLiteral("{\"a\":1}"));
}

TEST_F(UserInformationTest, UnreadableCredentialsGiveAnEmptyTextWithTheFlagSet)
{
    // Without a MAC, a wrong key is only noticed through the padding, which a
    // random key passes once in a few hundred runs: fix both keys so this
    // case fails the padding every time.
    store.setEntry(service, keyName, QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"));
    // The key has to be planted before this first write, since a write that finds no key makes one
    // of its own.
    restart()->setUserCredentials(credentials);
    UserInformation::instance()->setAuxiliaryUserInformation(auxiliary);
    const QByteArray sealed = contents(credentialsFile());
    const QByteArray originalKey = store.entry(service, keyName);

    // Three ways for decryption to fail: a key that does not fit the file, a length that is no
    // multiple of the 16-byte block, and a file without even the one block that padding requires.
    const struct {
        const char* name;
        QByteArray file;
        QByteArray key;
    } cases[] = {
        {"other key", sealed, QByteArray::fromHex("f0e0d0c0b0a090807060504030201000")},
        {"20 bytes", QByteArray(20, '\x33'), originalKey},
        {"empty file", QByteArray(), originalKey},
    };
    for (const auto& c : cases) {
        writeContents(credentialsFile(), c.file);
        store.setEntry(service, keyName, c.key);

        // Capturing starts before the restart so that the error is counted whether it is logged at
        // the start or at the first read.
        LogCapture log;
        UserInformation* info = restart();
        // The flag says that a stored file was found, not that it can be decrypted, so callers
        // have to cope with a set flag and an empty text.
        EXPECT_TRUE(info->getHasUserCredentials()) << c.name;
        EXPECT_TRUE(info->getUserCredentials().isEmpty()) << c.name;
        // The auxiliary file is not encrypted, so a bad key or a damaged credentials file leaves
        // it readable.
        EXPECT_EQ(info->getAuxiliaryUserInformation(), auxiliary) << c.name;
        EXPECT_EQ(log.count(QStringLiteral("Encryption error: ")), 1) << c.name << "\n" << log.joined().toStdString();
    }
}

// The key ring being locked or gone for one run must not cost the user the
// login stored before: the key stays, and so does the file.
TEST_F(UserInformationTest, KeyRingTroubleLeavesTheStoredLoginAlone)
{
    UserInformation::instance()->setUserCredentials(credentials);
    const QByteArray sealed = contents(credentialsFile());
    const QByteArray key = store.entry(service, keyName);
    // Comparing the count as well as the key shows that nothing was written to the key ring, not
    // even the same value again.
    const int writes = store.writes;

    store.readFailure = QStringLiteral("The key ring is locked");
    UserInformation* info = restart();
    EXPECT_TRUE(info->getHasUserCredentials());
    EXPECT_TRUE(info->getUserCredentials().isEmpty());

    {
        LogCapture log;
        // Without the old key the new login cannot be encrypted. Making a new key instead would
        // turn the file already stored into something nobody can read, so the write is refused and
        // logged.
        info->setUserCredentials(QStringLiteral("a newer login"));
        EXPECT_EQ(log.count(QStringLiteral("User credentials not stored")), 1) << log.joined().toStdString();
    }
    EXPECT_EQ(contents(credentialsFile()), sealed);
    EXPECT_EQ(store.entry(service, keyName), key);
    EXPECT_EQ(store.writes, writes);

    store.readFailure.clear();
    // With the key ring back, the login from before the trouble is read. The newer one given in
    // between was never stored and ends with that run.
    info = restart();
    EXPECT_EQ(info->getUserCredentials(), credentials);
}

TEST_F(UserInformationTest, RemovingTwiceDeletesAndLogsOnlyTheFirstTime)
{
    UserInformation* info = UserInformation::instance();
    info->setUserCredentials(credentials);
    info->setAuxiliaryUserInformation(auxiliary);
    {
        LogCapture log;
        info->removeUserCredentialsAndAuxiliaryInfo();
        EXPECT_EQ(log.count(QStringLiteral("Removed user credentials file")), 1) << log.joined().toStdString();
        EXPECT_EQ(log.count(QStringLiteral("Removed axiliary user information file")), 1);
    }
    EXPECT_FALSE(info->getHasUserCredentials());
    EXPECT_FALSE(info->getHasAuxiliaryUserInformation());
    EXPECT_FALSE(QFileInfo::exists(credentialsFile()));
    EXPECT_FALSE(QFileInfo::exists(auxiliaryFile()));

    // Files that appear afterwards are not the ones this run knows of.
    writeContents(credentialsFile(), "other");
    writeContents(auxiliaryFile(), "other");
    LogCapture log;
    info->removeUserCredentialsAndAuxiliaryInfo();
    // The first call cleared both flags, so the second has nothing to do and must stay silent, not
    // even reporting a failure.
    EXPECT_TRUE(log.messages().isEmpty()) << log.joined().toStdString();
    EXPECT_TRUE(QFileInfo::exists(credentialsFile()));
    EXPECT_TRUE(QFileInfo::exists(auxiliaryFile()));
}

// A logout whose file could not be removed must not log the user back in at
// the next start.
TEST_F(UserInformationTest, FailedRemovalIsCompletedAtTheNextStart)
{
    UserInformation::instance()->setUserCredentials(credentials);
    UserInformation::instance()->setAuxiliaryUserInformation(auxiliary);
    const QByteArray sealed = contents(credentialsFile());
    UserInformation* info = restart();

    // Only the credentials are blocked; the auxiliary file can still be deleted, and the check
    // below shows that one failure does not stop the other removal.
    blockRemoval(credentialsFile());
    {
        LogCapture log;
        info->removeUserCredentialsAndAuxiliaryInfo();
        EXPECT_EQ(log.count(QStringLiteral("Failed to remove user credentials file")), 1) << log.joined().toStdString();
    }
    // The logout counts at once for this run, although the path is still occupied.
    EXPECT_FALSE(info->getHasUserCredentials());
    EXPECT_FALSE(QFileInfo::exists(auxiliaryFile()));

    // Still in the way at the next start: nothing is read from it.
    info = restart();
    EXPECT_FALSE(info->getHasUserCredentials());

    // The old login is back on disk, now removable: the start after removes it.
    unblockRemoval(credentialsFile(), sealed);
    info = restart();
    EXPECT_FALSE(info->getHasUserCredentials());
    EXPECT_TRUE(info->getUserCredentials().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(credentialsFile()));

    // Done once: a login stored afterwards is kept.
    info->setUserCredentials(QStringLiteral("next login"));
    // If the removal were still pending after it succeeded, this start would delete the new login.
    info = restart();
    EXPECT_EQ(info->getUserCredentials(), QStringLiteral("next login"));
}

TEST_F(UserInformationTest, FailedRemovalIsCompletedAtTheNextWrite)
{
    UserInformation::instance()->setUserCredentials(credentials);
    UserInformation::instance()->setAuxiliaryUserInformation(auxiliary);
    const QByteArray sealed = contents(credentialsFile());
    UserInformation* info = restart();

    blockRemoval(credentialsFile());
    info->removeUserCredentialsAndAuxiliaryInfo();
    unblockRemoval(credentialsFile(), sealed);

    // Writing the auxiliary information is enough to finish the removal of the credentials, so no
    // login has to be written first.
    info->setAuxiliaryUserInformation(QStringLiteral("{}"));
    EXPECT_FALSE(QFileInfo::exists(credentialsFile()));
    info = restart();
    EXPECT_FALSE(info->getHasUserCredentials());
    EXPECT_EQ(info->getAuxiliaryUserInformation(), QStringLiteral("{}"));
}

TEST_F(UserInformationTest, NewCredentialsReplaceAFileThatCouldNotBeRemoved)
{
    UserInformation::instance()->setUserCredentials(credentials);
    UserInformation* info = restart();

    const QByteArray sealed = contents(credentialsFile());
    blockRemoval(credentialsFile());
    info->removeUserCredentialsAndAuxiliaryInfo();
    unblockRemoval(credentialsFile(), sealed);
    // The removal would succeed now, but the new login comes first.
    info->setUserCredentials(QStringLiteral("second login"));

    // Storing the new login must also cancel the pending removal. The first restart shows that the
    // login was written, and the second that the start before did not delete it afterwards.
    info = restart();
    EXPECT_EQ(info->getUserCredentials(), QStringLiteral("second login"));
    info = restart();
    EXPECT_EQ(info->getUserCredentials(), QStringLiteral("second login"));
}

TEST_F(UserInformationTest, UnusableFolderIsLoggedAndNothingIsStored)
{
    // Only the parent is created, so that a plain file can take the place of the folder itself.
    QDir().mkpath(QFileInfo(folder()).path());
    writeContents(folder(), "a file where the folder should be");

    LogCapture log;
    UserInformation* info = restart();
    EXPECT_EQ(log.count(QStringLiteral("Failed creating local appdata folder")), 1) << log.joined().toStdString();

    info->setUserCredentials(credentials);
    info->setAuxiliaryUserInformation(auxiliary);
    EXPECT_EQ(log.count(QStringLiteral("Failed opening user credentials file for writing")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Failed opening auxiliary user information file for writing")), 1);
    // The flags follow what is on disk, where nothing could be written, while the texts are still
    // answered from memory.
    EXPECT_FALSE(info->getHasUserCredentials());
    EXPECT_FALSE(info->getHasAuxiliaryUserInformation());
    // The page still gets back what it gave in this run.
    EXPECT_EQ(info->getUserCredentials(), credentials);
    EXPECT_EQ(info->getAuxiliaryUserInformation(), auxiliary);
}

TEST_F(UserInformationTest, NoSecretReachesALogLine)
{
    LogCapture log;
    UserInformation* info = UserInformation::instance();
    info->setUserCredentials(credentials);
    info->setAuxiliaryUserInformation(auxiliary);
    info = restart();
    writeContents(credentialsFile(), QByteArray(20, 'x'));
    info = restart();
    info->removeUserCredentialsAndAuxiliaryInfo();

    const QByteArray key = store.entry(service, keyName);
    // With no messages the loop below would check nothing and pass.
    ASSERT_FALSE(log.messages().isEmpty());
    for (const QString& message : log.messages()) {
        // Each fragment comes from one of the stored texts, so a log line quoting part of a secret
        // is caught too. The key is looked for in hexadecimal, in either case, and in Base64.
        EXPECT_FALSE(message.contains(QStringLiteral("refresh-token"))) << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("accounts"))) << message.toStdString();
        EXPECT_FALSE(message.contains(QString::fromLatin1(key.toHex()), Qt::CaseInsensitive));
        EXPECT_FALSE(message.contains(QString::fromLatin1(key.toBase64())));
    }
}

// The key ring never answers: the stored login is neither read nor replaced,
// and the start does not wait for the key ring at all.
TEST_F(UserInformationTest, AKeyRingThatNeverAnswersLeavesTheStoredLoginAlone)
{
    UserInformation::instance()->setUserCredentials(credentials);
    const QByteArray sealed = contents(credentialsFile());
    ASSERT_FALSE(sealed.isEmpty());

    HeldKeyStore held;
    // The same key as in the ordinary store, so that the missing answer is the one thing that
    // differs from a normal start.
    held.setEntry(service, keyName, store.entry(service, keyName));
    UserInformation::resetForTests();
    Encryption::setKeyStoreForTests(&held, 200ms);
    LogCapture log;
    UserInformation* info = UserInformation::instance();
    EXPECT_TRUE(info->getHasUserCredentials());
    // The flag above comes from the file alone, so it is known without an answer from the key
    // ring.
    EXPECT_EQ(held.answered(), 0) << "the start waited for the key ring";

    EXPECT_TRUE(info->getUserCredentials().isEmpty());
    info->setUserCredentials(QStringLiteral("a newer login"));
    EXPECT_EQ(contents(credentialsFile()), sealed);
    // One message for both calls, although the read and the write each needed the key.
    EXPECT_EQ(log.count(QStringLiteral("The key ring did not answer")), 1) << log.joined().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("User credentials not stored")), 1);

    // The held store is a local and ends before TearDown runs, so the ordinary one goes back in
    // here.
    UserInformation::resetForTests();
    Encryption::setKeyStoreForTests(&store);
}

// Page commands that arrive while the key ring is being waited for are
// served then, and the newest write is what stays.
TEST_F(UserInformationTest, CommandsDuringTheKeyRingWaitAreServedAndTheNewestWriteStays)
{
    UserInformation::instance()->setUserCredentials(credentials);
    HeldKeyStore held;
    held.setEntry(service, keyName, store.entry(service, keyName));
    UserInformation::resetForTests();
    // The limit is far longer than the test needs, so the wait ends through release() and not by
    // running out.
    Encryption::setKeyStoreForTests(&held, 60s);

    QString readDuringTheWait;
    // This timer cannot fire before an event loop runs, which first happens inside the wait of the
    // read below. The commands in it are therefore nested in that read. The key is released 20 ms
    // later, while the inner read is waiting in turn.
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(20, [&held] { held.release(); });
        readDuringTheWait = UserInformation::instance()->getUserCredentials();
        UserInformation::instance()->setUserCredentials(QStringLiteral("the newest login"));
    });
    const QString readFirst = UserInformation::instance()->getUserCredentials();

    EXPECT_EQ(readDuringTheWait, credentials);
    // The outer read began first but finishes after the nested write, so it must return the newer
    // text and not the one it set out to decrypt.
    EXPECT_EQ(readFirst, QStringLiteral("the newest login"));
    // The restart returns to the ordinary store, whose key is the same, so a file written under
    // the held one can be read.
    EXPECT_EQ(restart()->getUserCredentials(), QStringLiteral("the newest login"));
}
