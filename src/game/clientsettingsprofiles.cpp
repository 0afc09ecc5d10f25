#include "clientsettingsprofiles.h"

#include "exceptionlogger.h"
#include "helpers.h"
#include "paths.h"
#include "safepath.h"
#include "servermanager.h"
#include "servers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QtDebug>

namespace {

const QLatin1String folderPrefix("settings_");

class MessageBoxPrompter : public SettingsProfilePrompter
{
public:
    bool askOverwrite(QWidget* parent, const QString& title, const QString& text) override
    {
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton)
               == QMessageBox::Yes;
    }
    void showCopyError(QWidget* parent, const QString& title, const QString& text) override
    {
        QMessageBox::critical(parent, title, text, QMessageBox::Ok);
    }
};

SettingsProfilePrompter* installedPrompter = nullptr;

SettingsProfilePrompter* prompter()
{
    static MessageBoxPrompter messageBoxes;
    return installedPrompter ? installedPrompter : &messageBoxes;
}

// The texts belong to the message box's own translations.
QString boxText(const char* text)
{
    return QCoreApplication::translate("QMessageBox", text);
}

QString serverDisplayName(const QString& server)
{
    // A key the list does not know still tells the user which server is meant.
    const ServerManager* manager = Servers::instance()->getServer(server);
    return manager ? manager->getDisplayName() : server;
}

bool holdsAnything(const QString& folder)
{
    return !QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

bool isSameFolder(const QString& first, const QString& second)
{
    if (first == second)
        return true;
    // A link, or a second spelling of the same folder, must not pass for
    // another profile: deleting each destination file would delete the source.
    const QString canonicalFirst = QFileInfo(first).canonicalFilePath();
    return !canonicalFirst.isEmpty() && canonicalFirst == QFileInfo(second).canonicalFilePath();
}

bool makeFolder(const QString& folder)
{
    return QDir().mkpath(folder) && QFileInfo(folder).isDir();
}

bool copyOneFile(const QString& source, const QString& destination)
{
    if (!createFoldersForFile(destination))
        return false;
    if (QFileInfo::exists(destination) || QFileInfo(destination).isSymLink())
        QFile::remove(destination);
    return QFile::copy(source, destination);
}

} // namespace

void setSettingsProfilePrompter(SettingsProfilePrompter* prompter)
{
    installedPrompter = prompter;
}

bool isValidSettingsProfileName(const QString& name)
{
    return SafePath::isFileName(name);
}

QStringList getSettingsProfiles(const QString& server)
{
    if (!Servers::isValidServerKey(server))
        return {};
    const QStringList folders = QDir(Paths::getServerDataFolder(server))
                                    .entryList({folderPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot,
                                               QDir::Name);
    QStringList profiles;
    profiles.reserve(folders.size());
    for (const QString& folder : folders)
        profiles.append(folder.mid(folderPrefix.size()));
    return profiles;
}

ClientSettingsProfileResult createSettingsProfile(QWidget* parent, const QString& server, const QString& name,
                                                  const QString& baseServer, const QString& baseProfile)
{
    if (!Servers::isValidServerKey(server) || !isValidSettingsProfileName(name)
        || (!baseServer.isEmpty() && !Servers::isValidServerKey(baseServer))
        || (!baseProfile.isEmpty() && !isValidSettingsProfileName(baseProfile))) {
        qWarning() << "Refusing to create settings profile" << name << "for" << server
                   << ": names must be plain folder names";
        return ClientSettingsProfileResult::FolderFailed;
    }
    if (getSettingsProfiles(server).contains(name))
        return ClientSettingsProfileResult::AlreadyExists;

    if (!baseServer.isEmpty() && !baseProfile.isEmpty()) {
        qInfo() << "Creating new profile based on" << baseServer << baseProfile;
        if (!getSettingsProfiles(baseServer).contains(baseProfile)) {
            qWarning() << "Invalid base profile" << baseServer << baseProfile;
            return ClientSettingsProfileResult::BaseProfileMissing;
        }
        const ClientSettingsProfileResult copied = copySettingsProfile(parent, baseServer, baseProfile, server, name);
        // A copy makes folders only for the files it writes: a base without
        // files would leave no new profile behind a success.
        if (copied != ClientSettingsProfileResult::Success)
            return copied;
    }
    return makeFolder(Paths::getClientSettingsProfileFolder(server, name)) ? ClientSettingsProfileResult::Success
                                                                           : ClientSettingsProfileResult::FolderFailed;
}

ClientSettingsProfileResult renameSettingsProfile(const QString& server, const QString& name, const QString& newName)
{
    if (!Servers::isValidServerKey(server) || !isValidSettingsProfileName(name)
        || !isValidSettingsProfileName(newName)) {
        qWarning() << "Refusing to rename settings profile" << name << "to" << newName << "for" << server
                   << ": names must be plain folder names";
        return ClientSettingsProfileResult::FolderFailed;
    }
    if (getSettingsProfiles(server).contains(newName))
        return ClientSettingsProfileResult::AlreadyExists;
    const bool renamed = QDir(Paths::getServerDataFolder(server)).rename(folderPrefix + name, folderPrefix + newName);
    return renamed ? ClientSettingsProfileResult::Success : ClientSettingsProfileResult::FolderFailed;
}

ClientSettingsProfileResult deleteSettingsProfile(QWidget*, const QString& server, const QString& name)
{
    if (!Servers::isValidServerKey(server) || !isValidSettingsProfileName(name)) {
        qWarning() << "Refusing to delete settings profile" << name << "for" << server
                   << ": names must be plain folder names";
        return ClientSettingsProfileResult::DeleteFailed;
    }
    const bool removed = QDir(Paths::getClientSettingsProfileFolder(server, name)).removeRecursively();
    return removed ? ClientSettingsProfileResult::Success : ClientSettingsProfileResult::DeleteFailed;
}

ClientSettingsProfileResult copySettingsProfile(QWidget* parent, const QString& sourceServer,
                                                const QString& sourceProfile, const QString& destinationServer,
                                                const QString& destinationProfile)
{
    if (!Servers::isValidServerKey(sourceServer) || !Servers::isValidServerKey(destinationServer)
        || !isValidSettingsProfileName(sourceProfile) || !isValidSettingsProfileName(destinationProfile)) {
        qWarning() << "Refusing to copy settings profile" << sourceProfile << "of" << sourceServer << "to"
                   << destinationProfile << "of" << destinationServer << ": names must be plain folder names";
        return ClientSettingsProfileResult::CopyFailed;
    }
    const QString sourceFolder = Paths::getClientSettingsProfileFolder(sourceServer, sourceProfile);
    const QString destinationFolder = Paths::getClientSettingsProfileFolder(destinationServer, destinationProfile);
    qInfo() << "Copying from" << sourceFolder << "to" << destinationFolder;

    if (isSameFolder(sourceFolder, destinationFolder)) {
        qInfo() << "Source and destination are the same profile; nothing to copy";
        return ClientSettingsProfileResult::Success;
    }

    if (holdsAnything(destinationFolder)) {
        const QString question =
            boxText("Destination folder for profile '%1' for %2 is not empty. Do you want to overwrite existing files?")
                .arg(destinationProfile, serverDisplayName(destinationServer));
        if (!prompter()->askOverwrite(parent, boxText("Please confirm"), question))
            return ClientSettingsProfileResult::CopyFailed;
    }

    QList<QFileInfo> files;
    scanFolder(files, QDir(sourceFolder));
    for (const QFileInfo& file : qAsConst(files)) {
        const QString source = file.absoluteFilePath();
        const QString destination = destinationFolder + QLatin1Char('/') + QDir(sourceFolder).relativeFilePath(source);
        if (!copyOneFile(source, destination)) {
            const QString message = QStringLiteral("Could not copy %1 to %2").arg(source, destination);
            ExceptionLogger::instance()->logException(QStringLiteral("CopyFailed"), message,
                                                      QStringLiteral("copySettingsProfile"),
                                                      QStringLiteral("clientsettingsprofiles"), __LINE__);
            prompter()->showCopyError(parent, boxText("Error"),
                                      boxText("Could not copy %1 to %2").arg(source, destination));
            return ClientSettingsProfileResult::CopyFailed;
        }
        qInfo() << "Copied" << source << destination;
    }
    return ClientSettingsProfileResult::Success;
}
