#pragma once

#include <QString>

// Launcher channel.
enum LauncherVersionType : int {
    LAUNCHER_RELEASE = 0,
    LAUNCHER_BETA = 1,
    LAUNCHER_DEVELOPMENT = 2,
};

// Why a launcher build is offered. The numbering is the one of the telemetry
// schema's Update.Reason, which carries these values unchanged.
enum LauncherVersionUpdateType : int {
    UNKNOWN_UNSPECIFIED = 0,
    REQUIRED_BY_USER = 1,
    OPTIONAL_BY_USER = 2,
    REQUIRED_BY_ENVIRONMENT_CHANGE = 3,
    OPTIONAL_BY_ZYK = 4,
    REQUIRED_BY_ZYK = 5,
    REQUIRED_BY_AGE = 6,
};

// One launcher build as the launcher speaks of it: its seven-digit build
// number and the reason it is offered. Text form: "<version>:<type>".
class LauncherVersion
{
public:
    LauncherVersion();
    LauncherVersion(const QString& version, LauncherVersionUpdateType type);
    LauncherVersion(int versionNumber, LauncherVersionUpdateType type);

    static LauncherVersion fromSerialized(const QString& text);
    void deserialize(const QString& text);
    QString serialize() const;

    QString getSerialized() const { return m_serialized; }
    QString getVersion() const { return m_version; }
    int getVersionNumber() const { return m_versionNumber; }
    LauncherVersionUpdateType getType() const { return m_type; }

    bool isEmpty() const;
    bool isValidLauncherVersionNumber() const;
    bool isRequired() const;
    bool equals(const LauncherVersion& other) const;
    bool looselyEquals(const LauncherVersion& other) const;

    static int toVersionNumber(const QString& text);
    static bool isValidNumber(int number);
    static LauncherVersionUpdateType findType(const LauncherVersion& userProvided, const QString& runningVersion,
                                              int offeredBuild, int minimumBuild, bool forced);

    // Version text of a local development build: update attempts are ignored
    // and the launcher version check is skipped.
    static constexpr const char* developmentBuild = "9999999";

private:
    QString m_serialized;
    QString m_version;
    int m_versionNumber = -1;
    LauncherVersionUpdateType m_type = UNKNOWN_UNSPECIFIED;
};
