#pragma once

#include <QString>
#include <QStringList>

// Keeps the login the web interface asks the launcher to remember: an opaque
// credentials text, stored encrypted (Encryption), and an opaque auxiliary
// JSON text, stored as it is. Both live in the launcher's folder under the
// user's data folder, readable by the user only, and are read once per run.
//
// A logout whose file removal fails is remembered in the settings store and
// tried again at the next write and the next start, so the removed login is
// never restored silently.
//
// The key ring is asked as soon as a stored login is found, and the login is
// decrypted when it is first asked for. Whatever waits for the key ring's
// answer (that first read, a write) runs the caller's event loop meanwhile,
// so a page command may come back in here during the wait: every operation
// takes the state as it finds it after the wait, and a newer write or removal
// wins over an older one still waiting.
class UserInformation
{
public:
    // The first call reads both files and starts asking the key ring; it
    // waits for nothing.
    static UserInformation* instance();

    // Tests only: the next instance() call starts like a new launcher run.
    static void resetForTests();

    // May wait for the key ring, at most Encryption::defaultKeyWait.
    QString getUserCredentials() const;
    QString getAuxiliaryUserInformation() const { return m_auxiliaryUserInformation; }
    bool getHasUserCredentials() const { return m_hasUserCredentials; }
    bool getHasAuxiliaryUserInformation() const { return m_hasAuxiliaryUserInformation; }

    void setUserCredentials(const QString& text);
    void setAuxiliaryUserInformation(const QString& text);
    void removeUserCredentialsAndAuxiliaryInfo();

private:
    UserInformation();

    enum class WriteOutcome {
        Written,
        OpenFailed,
        WriteFailed,
    };

    void readStoredFiles();
    void unsealCredentials() const;
    static WriteOutcome replaceFile(const QString& path, const QByteArray& content);
    void removeFile(const QString& path, const char* removedMessage, const char* failedMessage);
    void retryPendingRemovals();

    QString m_userCredentialsFile;
    QString m_auxiliaryUserInformationFile;
    // The credentials text, once decrypted or set; until then the file's bytes.
    mutable QString m_userCredentials;
    mutable QByteArray m_sealedCredentials;
    mutable bool m_credentialsUnsealed = true;
    // Counts writes and removals of the credentials: what a wait for the key
    // ring was for is stale when it changed meanwhile.
    quint64 m_credentialsChanges = 0;
    QString m_auxiliaryUserInformation;
    bool m_hasUserCredentials = false;
    bool m_hasAuxiliaryUserInformation = false;
};
