#include "userinformation.h"

#include "encryption.h"
#include "paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QSettings>
#include <QtDebug>

#include <memory>

namespace {

QMutex instanceMutex;
std::unique_ptr<UserInformation> currentInstance;

const char* const credentialsFileName = "user_information";
const char* const auxiliaryFileName = "auxiliary_user_information.json";
// Files whose removal failed at a logout; see retryPendingRemovals().
const char* const keyPendingRemovals = "LauncherUserInformationPendingRemovals";

constexpr QFileDevice::Permissions privateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions privateFolder = privateFile | QFileDevice::ExeOwner;

QString launcherFolder()
{
    return Paths::applicationSupportFolder() + QStringLiteral("/Zyk/Launcher");
}

bool preparePrivateFolder(const QString& path)
{
    if (!QDir().mkpath(path))
        return false;
    if (!QFile::setPermissions(path, privateFolder))
        qWarning() << "Could not make the local appdata folder private:" << path;
    return true;
}

QString textUpToFirstZero(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

QStringList pendingRemovals()
{
    return QSettings().value(QLatin1String(keyPendingRemovals)).toStringList();
}

void setPendingRemovals(const QStringList& paths)
{
    QSettings settings;
    if (paths.isEmpty())
        settings.remove(QLatin1String(keyPendingRemovals));
    else
        settings.setValue(QLatin1String(keyPendingRemovals), paths);
    settings.sync();
}

void addPendingRemoval(const QString& path)
{
    QStringList paths = pendingRemovals();
    if (!paths.contains(path))
        setPendingRemovals(paths << path);
}

void dropPendingRemoval(const QString& path)
{
    QStringList paths = pendingRemovals();
    if (paths.removeAll(path) > 0)
        setPendingRemovals(paths);
}

} // namespace

UserInformation* UserInformation::instance()
{
    // The construction waits on nothing, so nothing of this thread can come
    // back here meanwhile; a caller on another thread waits for the same
    // instance.
    QMutexLocker lock(&instanceMutex);
    if (!currentInstance)
        currentInstance.reset(new UserInformation);
    return currentInstance.get();
}

void UserInformation::resetForTests()
{
    QMutexLocker lock(&instanceMutex);
    currentInstance.reset();
}

UserInformation::UserInformation()
{
    const QString folder = launcherFolder();
    if (!preparePrivateFolder(folder))
        qCritical("Failed creating local appdata folder");

    m_userCredentialsFile = folder + QLatin1Char('/') + QLatin1String(credentialsFileName);
    m_auxiliaryUserInformationFile = folder + QLatin1Char('/') + QLatin1String(auxiliaryFileName);

    retryPendingRemovals();
    readStoredFiles();
}

void UserInformation::readStoredFiles()
{
    // A file that a logout meant to remove is never read back.
    const QStringList pending = pendingRemovals();

    QFile credentials(m_userCredentialsFile);
    if (!pending.contains(m_userCredentialsFile) && credentials.open(QIODevice::ReadOnly)) {
        m_sealedCredentials = credentials.readAll();
        m_credentialsUnsealed = false;
        credentials.close();
        m_hasUserCredentials = true;
        // The key ring may take a while (a prompt to unlock it): ask now,
        // long before the page wants the login.
        Encryption::instance();
    }

    QFile auxiliary(m_auxiliaryUserInformationFile);
    if (!pending.contains(m_auxiliaryUserInformationFile) && auxiliary.open(QIODevice::ReadOnly)) {
        m_auxiliaryUserInformation = textUpToFirstZero(auxiliary.readAll());
        auxiliary.close();
        m_hasAuxiliaryUserInformation = true;
    }
}

QString UserInformation::getUserCredentials() const
{
    unsealCredentials();
    return m_userCredentials;
}

void UserInformation::unsealCredentials() const
{
    if (m_credentialsUnsealed)
        return;
    const quint64 changes = m_credentialsChanges;
    QByteArray plain;
    Encryption::instance()->decrypt(m_sealedCredentials, plain);
    // A write or a removal during the wait has the newer word, and a read
    // during the wait has done this already.
    if (changes != m_credentialsChanges || m_credentialsUnsealed)
        return;
    m_userCredentials = textUpToFirstZero(plain);
    m_sealedCredentials.clear();
    m_credentialsUnsealed = true;
}

void UserInformation::setUserCredentials(const QString& text)
{
    const quint64 change = ++m_credentialsChanges;
    m_userCredentials = text;
    m_sealedCredentials.clear();
    m_credentialsUnsealed = true;
    retryPendingRemovals();

    // Encrypted before the file is touched: without a key the stored login
    // stays as it is rather than turning into an empty file.
    QByteArray encrypted;
    if (!Encryption::instance()->encrypt(text.toUtf8(), encrypted)) {
        qCritical("User credentials not stored: they could not be encrypted");
        return;
    }
    if (change != m_credentialsChanges)
        return; // a later write or a removal came during the wait and has the last word

    switch (replaceFile(m_userCredentialsFile, encrypted)) {
    case WriteOutcome::Written:
        m_hasUserCredentials = true;
        dropPendingRemoval(m_userCredentialsFile);
        break;
    case WriteOutcome::OpenFailed:
        qCritical("Failed opening user credentials file for writing");
        break;
    case WriteOutcome::WriteFailed:
        qCritical("Failed writing user credentials file");
        break;
    }
}

void UserInformation::setAuxiliaryUserInformation(const QString& text)
{
    m_auxiliaryUserInformation = text;
    retryPendingRemovals();

    switch (replaceFile(m_auxiliaryUserInformationFile, text.toUtf8())) {
    case WriteOutcome::Written:
        m_hasAuxiliaryUserInformation = true;
        dropPendingRemoval(m_auxiliaryUserInformationFile);
        break;
    case WriteOutcome::OpenFailed:
        qCritical("Failed opening auxiliary user information file for writing");
        break;
    case WriteOutcome::WriteFailed:
        qCritical("Failed writing auxiliary user information file");
        break;
    }
}

void UserInformation::removeUserCredentialsAndAuxiliaryInfo()
{
    ++m_credentialsChanges;
    if (m_hasUserCredentials) {
        m_hasUserCredentials = false;
        removeFile(m_userCredentialsFile, "Removed user credentials file", "Failed to remove user credentials file");
    }
    if (m_hasAuxiliaryUserInformation) {
        m_hasAuxiliaryUserInformation = false;
        removeFile(m_auxiliaryUserInformationFile, "Removed axiliary user information file",
                   "Failed to remove axiliary user information file");
    }
}

// Written under a temporary name and renamed into place: a crash or a full
// disk leaves the previous file, never a short one.
UserInformation::WriteOutcome UserInformation::replaceFile(const QString& path, const QByteArray& content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return WriteOutcome::OpenFailed;
    // QSaveFile would otherwise give a new file the default mode and keep the
    // mode of the file it replaces.
    if (!file.setPermissions(privateFile)) {
        file.cancelWriting();
        return WriteOutcome::OpenFailed;
    }
    if (file.write(content) != content.size() || !file.commit())
        return WriteOutcome::WriteFailed;
    return WriteOutcome::Written;
}

void UserInformation::removeFile(const QString& path, const char* removedMessage, const char* failedMessage)
{
    if (QFile::remove(path)) {
        qDebug("%s", removedMessage);
        return;
    }
    qCritical("%s", failedMessage);
    if (QFileInfo::exists(path))
        addPendingRemoval(path);
}

// A logout whose removal failed must not be undone by the next start, which
// would otherwise read the old login back in.
void UserInformation::retryPendingRemovals()
{
    const QStringList pending = pendingRemovals();
    if (pending.isEmpty())
        return;
    QStringList stillPending;
    for (const QString& path : pending) {
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            stillPending << path;
            continue;
        }
        qInfo() << "Removed" << QFileInfo(path).fileName() << "left behind by an earlier logout";
    }
    if (stillPending != pending)
        setPendingRemovals(stillPending);
}
