/*
 * Fills one process-wide settings object from the compiled defaults, with the entries of
 * product.ini laid over them. The first instance() call constructs it, which runs load(); later
 * calls return the same object until reload() replaces it. One mutex guards creation and
 * replacement, while the getters read without a lock, which works because an object's values do
 * not change after construction. Small helpers turn the raw entries into text, lists, the IV and
 * certificates.
 */
#include "productsettings.h"

#include "productdefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>
#include <QtDebug>

#include <memory>

namespace {

// Guards the pointer below, not the object it points to.
QMutex instanceMutex;
std::unique_ptr<ProductSettings> currentInstance;

// Empty pieces are dropped: "a;;b" gives two entries, and an empty default gives an empty list
// rather than a list holding one empty text.
QStringList splitList(const char* joined)
{
    return QString::fromUtf8(joined).split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

// The fallback serves an absent key only. A key present with nothing after "=" yields empty text,
// so product.ini can blank out a default.
QString stringValue(const QSettings& ini, const char* key, const char* fallback)
{
    return ini.value(QLatin1String(key), QString::fromUtf8(fallback)).toString();
}

// The two sources use different separators: QSettings splits an ini value at commas, while the
// compiled defaults are split at ";".
QStringList listValue(const QSettings& ini, const char* key, const char* fallback)
{
    if (!ini.contains(QLatin1String(key)))
        return splitList(fallback);
    return ini.value(QLatin1String(key)).toStringList();
}

// constexpr so that the static_assert below can run it at compile time. The 32 digits it asks for
// decode to the 16 bytes that ivValue() requires.
constexpr bool isIvText(const char* text)
{
    int digits = 0;
    for (; text[digits] != '\0'; ++digits) {
        const char c = text[digits];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return digits == 32;
}
// Checked when CMake configures too; this catches a header edited by hand.
static_assert(isIvText(ProductDefaults::credentialsIv), "the credentials IV must be 32 hexadecimal digits");

QByteArray ivValue(const QSettings& ini)
{
    const QByteArray fallback = QByteArray::fromHex(ProductDefaults::credentialsIv);
    const QByteArray configured = QByteArray::fromHex(ini.value(QStringLiteral("CredentialsIv")).toByteArray());
    // fromHex() skips characters that are not hexadecimal digits, so the decoded size is what gets
    // tested: 32 digits give 16 bytes and are accepted, 30 give 15 and fall back.
    if (configured.size() == 16)
        return configured;
    // An absent key also decodes to nothing, but that is the normal case and takes the default
    // without a warning.
    if (ini.contains(QStringLiteral("CredentialsIv")))
        qWarning() << "product.ini: CredentialsIv must be 32 hexadecimal digits, using the built-in value";
    return fallback;
}

QList<QSslCertificate> certificatesFrom(const QStringList& files, const QString& baseFolder)
{
    QList<QSslCertificate> certificates;
    for (const QString& file : files) {
        // A bare "ca.pem" is looked up in the base folder, whatever the working directory is.
        const QString path = QFileInfo(file).isAbsolute() ? file : QDir(baseFolder).filePath(file);
        // One PEM file can hold several certificates, and all of them are added. A file that
        // yields none costs a warning, and the remaining files are still read.
        const QList<QSslCertificate> loaded = QSslCertificate::fromPath(path, QSsl::Pem);
        if (loaded.isEmpty())
            qWarning() << "product.ini: no certificate could be read from" << path;
        certificates += loaded;
    }
    return certificates;
}

} // namespace

ProductSettings::ProductSettings()
{
    load();
}

const ProductSettings& ProductSettings::instance()
{
    QMutexLocker lock(&instanceMutex);
    // reset(new ...) is used because the constructor is private, which std::make_unique could not
    // call.
    if (!currentInstance)
        currentInstance.reset(new ProductSettings);
    return *currentInstance;
}

// The old object is destroyed here, so a reference obtained from instance() must not be kept
// across this call.
void ProductSettings::reload()
{
    QMutexLocker lock(&instanceMutex);
    currentInstance.reset(new ProductSettings);
}

// The folder depends on the application's name, so that must be set before the first instance()
// call.
QString ProductSettings::productIniPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/product.ini");
}

void ProductSettings::load()
{
    const QString path = productIniPath();
    // A missing file is not an error: no key is found, and the defaults apply.
    const QSettings ini(path, QSettings::IniFormat);

    m_binariesBase = stringValue(ini, "BinariesBase", ProductDefaults::binariesBase);
    m_protectedBinariesBase = stringValue(ini, "ProtectedBinariesBase", ProductDefaults::protectedBinariesBase);
    m_resourcesBase = stringValue(ini, "ResourcesBase", ProductDefaults::resourcesBase);
    m_launcherSiteBase = stringValue(ini, "LauncherSiteBase", ProductDefaults::launcherSiteBase);
    m_eventGatewayLiveHost = stringValue(ini, "EventGatewayLiveHost", ProductDefaults::eventGatewayLiveHost);
    m_eventGatewayDevHost = stringValue(ini, "EventGatewayDevHost", ProductDefaults::eventGatewayDevHost);
    m_eventTypeUrlPrefix = stringValue(ini, "EventTypeUrlPrefix", ProductDefaults::eventTypeUrlPrefix);
    m_crashReportDsn = stringValue(ini, "CrashReportDsn", ProductDefaults::crashReportDsn);
    m_crashReportDevDsn = stringValue(ini, "CrashReportDevDsn", ProductDefaults::crashReportDevDsn);
    m_analyticsEndpoint = stringValue(ini, "AnalyticsEndpoint", ProductDefaults::analyticsEndpoint);
    m_analyticsPropertyId = stringValue(ini, "AnalyticsPropertyId", ProductDefaults::analyticsPropertyId);
    m_gameServerDomain = stringValue(ini, "GameServerDomain", ProductDefaults::gameServerDomain);
    m_launcherHosts = listValue(ini, "LauncherHosts", ProductDefaults::launcherHosts);
    m_launcherDomains = listValue(ini, "LauncherDomains", ProductDefaults::launcherDomains);
    m_brontaraServer = stringValue(ini, "BrontaraServer", ProductDefaults::brontaraServer);
    m_pellowServer = stringValue(ini, "PellowServer", ProductDefaults::pellowServer);
    m_makerInternalDomain = stringValue(ini, "MakerInternalDomain", ProductDefaults::makerInternalDomain);
    m_partnerInternalDomain = stringValue(ini, "PartnerInternalDomain", ProductDefaults::partnerInternalDomain);
    m_credentialsIv = ivValue(ini);
    // The one value without a compiled default: with no key the list stays empty.
    m_extraCaCertificates = certificatesFrom(ini.value(QStringLiteral("ExtraCaCertificates")).toStringList(),
                                             QFileInfo(path).absolutePath());
    m_supportSite = stringValue(ini, "SupportSite", ProductDefaults::supportSite);
    m_downloadPage = stringValue(ini, "DownloadPage", ProductDefaults::downloadPage);
    m_testLauncherSiteHost = stringValue(ini, "TestLauncherSiteHost", ProductDefaults::testLauncherSiteHost);
    m_webFontStyleSheet = stringValue(ini, "WebFontStyleSheet", ProductDefaults::webFontStyleSheet);
    m_firstRunEndpoint = stringValue(ini, "FirstRunEndpoint", ProductDefaults::firstRunEndpoint);
    m_firstRunUrlKey = stringValue(ini, "FirstRunUrlKey", ProductDefaults::firstRunUrlKey);
}
