// Runs against the key ring of the desktop session: in the test session that
// scripts/test-session.sh unlocks, a gnome-keyring of its own.

#include "keyringstore.h"

#include "encryption.h"
#include "testenvironment.h"
#include "userinformation.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

// The accented letter is there to show that text beyond ASCII survives the way to the file and
// back.
const QString credentials = QStringLiteral("a stored login \u00e9");
const QString auxiliary = QStringLiteral("{\"remember\":true}");

// The tests with DISABLED_ in their names are steps that the others run in child processes.
// UserInformation and Encryption are single objects per process, so reading back in the process
// that stored could be answered from memory and prove nothing about file or key ring.
class RealKeyRingTest : public ::testing::Test
{
protected:
    // Has to match the place where UserInformation keeps its file, because the tests empty this
    // folder and read user_information from it directly.
    static QString folder()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Zyk/Launcher");
    }

    // An unreadable file also gives an empty array, so a caller that compares contents must first
    // make sure they are not empty.
    static QByteArray credentialsFileContents()
    {
        QFile file(folder() + QStringLiteral("/user_information"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static void expectChildPasses(const char* childTest, const QProcessEnvironment& extra = {})
    {
        const TestEnvironment::ChildResult child =
            TestEnvironment::runInChild(QStringLiteral("RealKeyRingTest.") + QLatin1String(childTest), extra);
        EXPECT_FALSE(child.crashed) << child.output.constData();
        EXPECT_EQ(child.exitCode, 0) << childTest << "\n" << child.output.constData();
    }

    // Names a bus socket that does not exist. Only the child gets this environment, so the parent
    // and later children still reach the key ring.
    static QProcessEnvironment withoutKeyRing()
    {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + TestEnvironment::root() + QStringLiteral("/no-bus"));
        return environment;
    }
};

} // namespace

TEST_F(RealKeyRingTest, MissingEntryIsToldApartAndWrittenBytesComeBack)
{
    KeyRingStore keyRing;
    const QString service = QStringLiteral("vizazore-test");
    // A random key, so that no entry from an earlier run can be found under it.
    const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);

    const KeyStore::ReadResult missing = keyRing.read(service, key);
    ASSERT_EQ(missing.status, KeyStore::ReadStatus::NotFound) << missing.error.toStdString();

    // Starts with a zero byte and is not valid UTF-8, so a store that treated it as text would cut
    // or change it.
    const QByteArray bytes = QByteArray::fromHex("00ff10e9d3c4b5a69788796a5b4c3d2e");
    const KeyStore::WriteResult written = keyRing.write(service, key, bytes);
    ASSERT_TRUE(written.ok) << written.error.toStdString();

    const KeyStore::ReadResult found = keyRing.read(service, key);
    EXPECT_EQ(found.status, KeyStore::ReadStatus::Found) << found.error.toStdString();
    EXPECT_EQ(found.data.toHex(), bytes.toHex());
}

TEST_F(RealKeyRingTest, StoredLoginComesBackInAFreshProcess)
{
    QDir(folder()).removeRecursively();
    expectChildPasses("DISABLED_StoreLogin");
    expectChildPasses("DISABLED_ReadLogin");
}

// Without a key ring the stored login can be neither read nor replaced; it is
// there again once the key ring is back.
TEST_F(RealKeyRingTest, AbsentKeyRingLeavesTheStoredLoginAlone)
{
    QDir(folder()).removeRecursively();
    expectChildPasses("DISABLED_StoreLogin");
    const QByteArray sealed = credentialsFileContents();
    // Two empty arrays would be equal, and the comparison after the child has run would then pass
    // without a stored login.
    ASSERT_FALSE(sealed.isEmpty());

    expectChildPasses("DISABLED_LoginWithoutKeyRing", withoutKeyRing());
    EXPECT_EQ(credentialsFileContents(), sealed);

    expectChildPasses("DISABLED_ReadLogin");
}

TEST_F(RealKeyRingTest, DISABLED_StoreLogin)
{
    UserInformation* info = UserInformation::instance();
    info->setUserCredentials(credentials);
    info->setAuxiliaryUserInformation(auxiliary);
    ASSERT_TRUE(info->getHasUserCredentials());
    ASSERT_TRUE(Encryption::instance()->hasKey());

    // Read through a store of its own, which shows that the key is in the key ring itself and not
    // only held by Encryption.
    const KeyStore::ReadResult key = KeyRingStore().read(QStringLiteral("vizazore"), QStringLiteral("vyr-launcher"));
    EXPECT_EQ(key.status, KeyStore::ReadStatus::Found) << key.error.toStdString();
    EXPECT_EQ(key.data.size(), 16);
}

TEST_F(RealKeyRingTest, DISABLED_ReadLogin)
{
    UserInformation* info = UserInformation::instance();
    EXPECT_TRUE(info->getHasUserCredentials());
    EXPECT_EQ(info->getUserCredentials(), credentials);
    EXPECT_EQ(info->getAuxiliaryUserInformation(), auxiliary);
}

TEST_F(RealKeyRingTest, DISABLED_LoginWithoutKeyRing)
{
    const KeyStore::ReadResult key = KeyRingStore().read(QStringLiteral("vizazore"), QStringLiteral("vyr-launcher"));
    // Failed, not NotFound: the key ring cannot be asked, which says nothing about whether the key
    // exists.
    EXPECT_EQ(key.status, KeyStore::ReadStatus::Failed) << key.error.toStdString();

    UserInformation* info = UserInformation::instance();
    EXPECT_FALSE(Encryption::instance()->hasKey());
    // A login is still reported as present although its text comes back empty, so callers must be
    // ready for that combination.
    EXPECT_TRUE(info->getHasUserCredentials());
    EXPECT_TRUE(info->getUserCredentials().isEmpty());
    // Nothing is checked here; the parent compares the file's bytes after this process has ended.
    info->setUserCredentials(QStringLiteral("a newer login"));
}
