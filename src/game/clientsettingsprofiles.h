#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// A client settings profile is the folder "settings_<name>" in a server's
// client data folder; the game client keeps its own settings files in it.
// The folders are the only record of the profiles. Main thread only.

// The page receives these numbers as they stand.
enum class ClientSettingsProfileResult : int {
    Success = 0,
    // The user declined to overwrite, or a file could not be copied.
    CopyFailed = 1,
    FolderFailed = 2,
    AlreadyExists = 3,
    DeleteFailed = 4,
    BaseProfileMissing = 5,
};

// Asks the user during a copy. The launcher shows modal message boxes; tests
// answer in their place.
class SettingsProfilePrompter
{
public:
    virtual ~SettingsProfilePrompter() = default;
    // Buttons Yes and No, no default button; true only for Yes.
    virtual bool askOverwrite(QWidget* parent, const QString& title, const QString& text) = 0;
    // A critical box with one OK button.
    virtual void showCopyError(QWidget* parent, const QString& title, const QString& text) = 0;
};

// nullptr restores the message boxes; the prompter is not owned.
void setSettingsProfilePrompter(SettingsProfilePrompter* prompter);

// A profile name becomes part of a folder name, so it must be one plain name:
// not empty, no "/", "\" or NUL, not "..".
bool isValidSettingsProfileName(const QString& name);

// Names of the server's profiles, sorted; empty when the server's data folder
// does not exist or the key is no plain name.
QStringList getSettingsProfiles(const QString& server);

// With both baseServer and baseProfile given, the new profile is a copy of
// that one; otherwise it is an empty folder.
ClientSettingsProfileResult createSettingsProfile(QWidget* parent, const QString& server, const QString& name,
                                                  const QString& baseServer, const QString& baseProfile);
ClientSettingsProfileResult renameSettingsProfile(const QString& server, const QString& name,
                                                  const QString& newName);
// Removing a profile that does not exist succeeds.
ClientSettingsProfileResult deleteSettingsProfile(QWidget* parent, const QString& server, const QString& name);
// Adds and overwrites files; files only the destination has stay. Asks before
// writing into a profile that holds anything; stops at the first file that
// cannot be copied, showing and reporting it. parent may be null.
ClientSettingsProfileResult copySettingsProfile(QWidget* parent, const QString& sourceServer,
                                                const QString& sourceProfile, const QString& destinationServer,
                                                const QString& destinationProfile);
