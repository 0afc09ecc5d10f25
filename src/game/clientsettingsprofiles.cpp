/*
 * Lists, creates, renames, deletes and copies settings profiles directly as folders, with no index
 * beside them. The operations check server keys and profile names before building a path, because
 * both become parts of it. Creating from a base goes through copySettingsProfile, which hands each
 * file to copyOneFile after checks that keep it from writing through linked folders or onto its
 * own source. Questions and copy errors go to prompter(), which gives the installed prompter or
 * the message boxes.
 */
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

#include <cstdio>
#include <sys/stat.h>

namespace {

// Listing and renaming use this prefix, while creating, deleting and copying take the folder from
// Paths. Both must yield the same folder name, or a created profile would not show up in the list.
const QLatin1String folderPrefix("settings_");

class MessageBoxPrompter : public SettingsProfilePrompter
{
public:
    bool askOverwrite(QWidget* parent, const QString& title, const QString& text) override
    {
        // Any answer but Yes counts as a refusal, including closing the box.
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
    // Built at the first call and kept, so callers get a usable prompter even when none is
    // installed.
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
    // QDir::System also counts entries such as sockets and pipes. A folder that does not exist
    // lists nothing, so copying into a new profile asks no question.
    return !QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

bool isSameFolder(const QString& first, const QString& second)
{
    if (first == second)
        return true;
    // A link, or a second spelling of the same folder, must not pass for
    // another profile: deleting each destination file would delete the source.
    const QString canonicalFirst = QFileInfo(first).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist. Without the first test, two
    // different missing folders would compare as the same one.
    return !canonicalFirst.isEmpty() && canonicalFirst == QFileInfo(second).canonicalFilePath();
}

bool makeFolder(const QString& folder)
{
    return QDir().mkpath(folder) && QFileInfo(folder).isDir();
}

// Both names reach the same file (a link, or a folder link on the way).
bool isSameFile(const QString& first, const QString& second)
{
    struct stat a {};
    struct stat b {};
    // Device and inode number together identify a file, and stat follows links. When either file
    // cannot be examined, such as a destination not yet written, the answer is false and the copy
    // goes ahead.
    return ::stat(QFile::encodeName(first).constData(), &a) == 0
           && ::stat(QFile::encodeName(second).constData(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A sub-folder of the destination profile that is a link leads out of it:
// a copy through it could overwrite whatever file it reaches, the source's
// among them.
bool passesThroughLink(const QString& root, const QString& relativeFolder)
{
    QString path = root;
    // For "a/b" this tests root/a and then root/a/b. The root itself is not tested, and an empty
    // folder part, from a file directly in the profile, gives false.
    for (const QString& part : relativeFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        if (QFileInfo(path).isSymLink())
            return true;
    }
    return false;
}

// SkippedSelf is kept apart from Failed because the copy loop goes on after the one and stops at
// the other.
enum class CopyOutcome { Copied, SkippedSelf, Failed };

// The destination is replaced only by a complete copy, renamed over it: a
// failed copy leaves it as it was, and a link in its place is replaced, not
// written through.
CopyOutcome copyOneFile(const QString& source, const QString& destination)
{
    if (!createFoldersForFile(destination))
        return CopyOutcome::Failed;
    if (isSameFile(source, destination))
        return CopyOutcome::SkippedSelf;
    // The partial copy lies beside its destination, so the rename stays within one folder: "x.cfg"
    // is first written as "x.cfg.copying". QFile::copy does not overwrite, so a leftover from an
    // interrupted copy has to be removed first.
    const QString partial = destination + QStringLiteral(".copying");
    QFile::remove(partial);
    if (!QFile::copy(source, partial))
        return CopyOutcome::Failed;
    // The system's rename replaces an existing destination in one step; QFile::rename would refuse
    // when the name is taken.
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(destination).constData()) != 0) {
        QFile::remove(partial);
        return CopyOutcome::Failed;
    }
    return CopyOutcome::Copied;
}

} // namespace

void setSettingsProfilePrompter(SettingsProfilePrompter* prompter)
{
    // Only the pointer is kept, so the object must stay alive until another prompter or null is
    // set.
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
    // Cuts the prefix off again, so the folder "settings_main" is listed as the profile "main".
    for (const QString& folder : folders)
        profiles.append(folder.mid(folderPrefix.size()));
    return profiles;
}

ClientSettingsProfileResult createSettingsProfile(QWidget* parent, const QString& server, const QString& name,
                                                  const QString& baseServer, const QString& baseProfile)
{
    // An empty base server or base profile is allowed and means that no base is used; one that is
    // given must pass the same check as the new names.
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
        // Turns a missing base away before the copy can ask a question or make a folder.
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
    // A taken name is refused before anything moves. Renaming an existing profile to its own name
    // therefore gives AlreadyExists too.
    if (getSettingsProfiles(server).contains(newName))
        return ClientSettingsProfileResult::AlreadyExists;
    // Both names are relative to the server's data folder. A profile that does not exist makes the
    // rename fail and is reported as FolderFailed.
    const bool renamed = QDir(Paths::getServerDataFolder(server)).rename(folderPrefix + name, folderPrefix + newName);
    return renamed ? ClientSettingsProfileResult::Success : ClientSettingsProfileResult::FolderFailed;
}

ClientSettingsProfileResult deleteSettingsProfile(QWidget*, const QString& server, const QString& name)
{
    // The folder is removed with everything in it, so a name such as "../x", which would lead
    // elsewhere, must be stopped before the path is built.
    if (!Servers::isValidServerKey(server) || !isValidSettingsProfileName(name)) {
        qWarning() << "Refusing to delete settings profile" << name << "for" << server
                   << ": names must be plain folder names";
        return ClientSettingsProfileResult::DeleteFailed;
    }
    const QString folder = Paths::getClientSettingsProfileFolder(server, name);
    // A profile that is a link goes as a link: the files it points to may
    // belong to another profile or be no profile at all.
    const bool removed =
        QFileInfo(folder).isSymLink() ? QFile::remove(folder) : QDir(folder).removeRecursively();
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

    // Comes before the overwrite question, so copying a profile onto itself neither asks nor
    // writes anything and counts as success.
    if (isSameFolder(sourceFolder, destinationFolder)) {
        qInfo() << "Source and destination are the same profile; nothing to copy";
        return ClientSettingsProfileResult::Success;
    }

    // Asked once for the whole profile, not for each file. A refusal returns CopyFailed, the same
    // result as a file that could not be copied, but shows no error box.
    if (holdsAnything(destinationFolder)) {
        const QString question =
            boxText("Destination folder for profile '%1' for %2 is not empty. Do you want to overwrite existing files?")
                .arg(destinationProfile, serverDisplayName(destinationServer));
        if (!prompter()->askOverwrite(parent, boxText("Please confirm"), question))
            return ClientSettingsProfileResult::CopyFailed;
    }

    QList<QFileInfo> files;
    // The list is complete before the first file is written, so files created by the copy cannot
    // add to it.
    scanFolder(files, QDir(sourceFolder));
    for (const QFileInfo& file : qAsConst(files)) {
        const QString source = file.absoluteFilePath();
        const QString relative = QDir(sourceFolder).relativeFilePath(source);
        const QString destination = destinationFolder + QLatin1Char('/') + relative;
        // The section call drops the file name: "sub/x.cfg" leaves "sub" to be tested, and "x.cfg"
        // leaves nothing. The test has to come before copyOneFile, which creates missing folders
        // along the path.
        if (passesThroughLink(destinationFolder, relative.section(QLatin1Char('/'), 0, -2))) {
            qWarning() << "Not copying" << source << ": a folder on the way to" << destination << "is a link";
            // A file skipped here or as its own source does not change the result, so Success can
            // also mean that some files were left out.
            continue;
        }
        const CopyOutcome outcome = copyOneFile(source, destination);
        if (outcome == CopyOutcome::SkippedSelf) {
            qInfo() << "Not copying" << source << "onto itself through a link at" << destination;
            continue;
        }
        // The first failure ends the copy. Files already copied stay in the destination, and the
        // remaining ones are not tried.
        if (outcome == CopyOutcome::Failed) {
            // The exception log gets this untranslated text, while the user sees the translated
            // one.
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
