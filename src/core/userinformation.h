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
class UserInformation
{
public:
    // The first call reads both files and may wait on the key ring.
    static UserInformation* instance();

    // Tests only: the next instance() call starts like a new launcher run.
    static void resetForTests();

    QString getUserCredentials() const { return m_userCredentials; }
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
    static WriteOutcome replaceFile(const QString& path, const QByteArray& content);
    void removeFile(const QString& path, const char* removedMessage, const char* failedMessage);
    void retryPendingRemovals();

    QString m_userCredentialsFile;
    QString m_auxiliaryUserInformationFile;
    QString m_userCredentials;
    QString m_auxiliaryUserInformation;
    bool m_hasUserCredentials = false;
    bool m_hasAuxiliaryUserInformation = false;
};
