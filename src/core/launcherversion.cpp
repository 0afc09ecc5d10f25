/*
 * Models one launcher build as version text, number and offer reason, and works out that reason
 * from the running, offered and minimum builds. Constructors and deserialize fill the fields and
 * store the serialized text at the same time, so equals compares stored text while looselyEquals
 * looks at the version alone. A version text that is no seven-digit number is kept, but its number
 * is then -1.
 */
#include "launcherversion.h"

#include <QStringList>
#include <QtDebug>

namespace {
constexpr int smallestBuild = 1000000;
constexpr int largestBuild = 9999999;
} // namespace

LauncherVersion::LauncherVersion()
{
    // With no version and type 0 this stores ":0", so the serialized text is not empty even when
    // isEmpty() is true.
    m_serialized = serialize();
}

LauncherVersion::LauncherVersion(const QString& version, LauncherVersionUpdateType type)
    : m_version(version)
    , m_versionNumber(toVersionNumber(version))
    , m_type(type)
{
    m_serialized = serialize();
}

LauncherVersion::LauncherVersion(int versionNumber, LauncherVersionUpdateType type)
    : m_type(type)
{
    // A number out of range leaves the version empty and the number at -1 but keeps the type: 42
    // with REQUIRED_BY_USER serializes as ":1".
    if (isValidNumber(versionNumber)) {
        m_version = QString::number(versionNumber);
        m_versionNumber = versionNumber;
    }
    m_serialized = serialize();
}

LauncherVersion LauncherVersion::fromSerialized(const QString& text)
{
    LauncherVersion version;
    version.deserialize(text);
    return version;
}

void LauncherVersion::deserialize(const QString& text)
{
    // Empty parts are kept so that ":0", the form of an empty version, still splits in two and can
    // be read back.
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (text.isEmpty() || parts.size() != 2) {
        *this = LauncherVersion();
        return;
    }
    m_serialized = text;
    m_version = parts.at(0);
    m_versionNumber = toVersionNumber(m_version);
    bool ok = false;
    const int type = parts.at(1).toInt(&ok, 10);
    // An integer outside the enum is kept as it is; isRequired() then answers false through its
    // default case.
    m_type = ok ? static_cast<LauncherVersionUpdateType>(type) : UNKNOWN_UNSPECIFIED;
}

QString LauncherVersion::serialize() const
{
    return QStringLiteral("%1:%2").arg(m_version).arg(static_cast<int>(m_type));
}

bool LauncherVersion::isEmpty() const
{
    return m_version.isEmpty();
}

bool LauncherVersion::isValidLauncherVersionNumber() const
{
    return !m_version.isEmpty() && m_versionNumber >= 0;
}

bool LauncherVersion::isRequired() const
{
    switch (static_cast<int>(m_type)) {
    case REQUIRED_BY_USER:
    case REQUIRED_BY_ENVIRONMENT_CHANGE:
    case REQUIRED_BY_ZYK:
    case REQUIRED_BY_AGE:
        return true;
    default:
        return false;
    }
}

bool LauncherVersion::equals(const LauncherVersion& other) const
{
    return m_serialized == other.m_serialized;
}

bool LauncherVersion::looselyEquals(const LauncherVersion& other) const
{
    return m_version == other.m_version;
}

int LauncherVersion::toVersionNumber(const QString& text)
{
    bool ok = false;
    const int number = text.toInt(&ok, 10);
    return ok && isValidNumber(number) ? number : -1;
}

bool LauncherVersion::isValidNumber(int number)
{
    return number >= smallestBuild && number <= largestBuild;
}

LauncherVersionUpdateType LauncherVersion::findType(const LauncherVersion& userProvided, const QString& runningVersion,
                                                    int offeredBuild, int minimumBuild, bool forced)
{
    // The order of the checks is the priority: a version given by the user wins over forced, and
    // forced wins over the build comparison.
    if (!userProvided.getVersion().isEmpty())
        return userProvided.getType();
    if (forced)
        return REQUIRED_BY_ENVIRONMENT_CHANGE;
    if (minimumBuild < 0)
        return OPTIONAL_BY_ZYK;
    if (offeredBuild == minimumBuild)
        return REQUIRED_BY_ZYK;
    if (minimumBuild > offeredBuild)
        return OPTIONAL_BY_ZYK;

    bool ok = false;
    const int running = runningVersion.toInt(&ok, 10);
    if (!ok) {
        qWarning() << "Current version number not a number" << runningVersion;
        return OPTIONAL_BY_ZYK;
    }
    // Running 1000005 with minimum 1000010 and offered 1000020 gets here and gives
    // REQUIRED_BY_AGE; running 1000010 would give OPTIONAL_BY_ZYK.
    return running < minimumBuild ? REQUIRED_BY_AGE : OPTIONAL_BY_ZYK;
}
