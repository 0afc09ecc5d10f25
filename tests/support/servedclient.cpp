/*
 * Sets up the servers, folders and settings an update needs, then publishes builds into them and
 * counts what was fetched. The constructor points the product settings at the test server and
 * makes its certificate trusted; publish() fills the served folders and announces the build. The
 * path helpers give the names under which the same things are found on the server and on disk.
 */
#include "servedclient.h"

#include "paths.h"
#include "productinioverride.h"
#include "testcertificates.h"

#include <QFile>

#include <gtest/gtest.h>

ServedClient::ServedClient(const QString& serverKey) : m_serverKey(serverKey)
{
    // The folder names are appended directly, so the base URL has to end in a slash.
    const QString base = m_server.baseUrl().toString();
    m_product = std::make_unique<ProductIniOverride>(QMap<QString, QVariant>{
        {QStringLiteral("BinariesBase"), base + QStringLiteral("bin/")},
        {QStringLiteral("ResourcesBase"), base + QStringLiteral("res/")},
        {QStringLiteral("ProtectedBinariesBase"), base + QStringLiteral("gateway/")},
    });
    TestCertificates::trustTestCa();
    m_server.serveFolder(QStringLiteral("/bin/"), m_binaries.path());
    m_server.serveFolder(QStringLiteral("/res/"), m_resources.path());
    // The reset comes first so that it cannot undo the cache folder set next.
    Paths::resetForTests();
    Paths::setSharedCacheFolder(cacheFolder());
}

ServedClient::~ServedClient()
{
    // Runs before the members are destroyed; m_product, declared last, then goes first, while the
    // server and the folders still exist.
    Paths::resetForTests();
}

SampleClientBuild ServedClient::sampleBuild(const QString& build, quint32 seed, int clientFiles)
{
    QList<SampleFile> files = SampleBuild::generateFiles(clientFiles, seed, 0, 3000);
    // Puts one file into the folder A that the link below points at; with clientFiles 0 the link
    // has no file behind it.
    if (!files.isEmpty())
        files.first().name = QStringLiteral("app:/Vyr.app/Contents/Frameworks/A/libvyr.so");
    SampleFile link;
    link.name = QStringLiteral("app:/Vyr.app/Contents/Frameworks/Current");
    link.cachedName = QStringLiteral("sym:app:/Vyr.app/Contents/Frameworks/A");
    files.append(link);
    // The offsets keep the seeds of the four sets apart: seed 1 uses 1, 1001, 2001 and 3001.
    // Builds whose seeds differ by less than 1000 therefore share none.
    return SampleClientBuild::make(build, files, SampleClientBuild::resourceFiles(8, seed + 1000, QStringLiteral("prefetch")),
                                   SampleClientBuild::resourceFiles(10, seed + 2000, QStringLiteral("common")),
                                   SampleClientBuild::resourceFiles(4, seed + 3000, QStringLiteral("platform")));
}

void ServedClient::publish(const SampleClientBuild& build, bool isProtected, int chunkSize)
{
    const QString error = build.write(m_binaries.path(), m_resources.path(), chunkSize);
    // A failed assertion leaves only this function: the build is not announced, but the calling
    // test runs on.
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    if (isProtected) {
        // The index must not stay in the public folder, or a client could get a protected build
        // without the gateway.
        QFile::remove(m_binaries.path() + QLatin1Char('/') + SampleClientBuild::binaryIndexName(build.build));
        m_server.serve(protectedIndexPath(build.build), HttpsTestServer::ok(build.binaryIndexText()));
    }
    // Comes last, so a build is named only once its files can be fetched.
    servePatchInformation(SampleClientBuild::patchInformation(build.build, isProtected));
}

void ServedClient::servePatchInformation(const QByteArray& document)
{
    m_server.serve(patchInformationPath(), HttpsTestServer::ok(document));
}

QString ServedClient::cacheFolder() const
{
    return m_cacheParent.path() + QStringLiteral("/SharedCache");
}

QString ServedClient::stagingFolder() const
{
    return cacheFolder() + QLatin1Char('/') + m_serverKey;
}

QString ServedClient::resFilesFolder() const
{
    return cacheFolder() + QStringLiteral("/ResFiles");
}

QString ServedClient::patchInformationPath() const
{
    return QStringLiteral("/bin/") + SampleClientBuild::patchInformationName(m_serverKey);
}

QString ServedClient::publicIndexPath(const QString& build)
{
    return QStringLiteral("/bin/") + SampleClientBuild::binaryIndexName(build);
}

QString ServedClient::protectedIndexPath(const QString& build)
{
    return QStringLiteral("/gateway/zeduredurmacOS_") + build;
}

int ServedClient::fileRequests() const
{
    int count = 0;
    for (const HttpsTestServer::Request& request : m_server.requests()) {
        const QString& path = request.path;
        const bool content = path.startsWith(QLatin1String("/bin/")) || path.startsWith(QLatin1String("/res/"));
        const bool document = path.contains(QLatin1String("/bundles/")) || path.endsWith(QLatin1String(".json"))
                              || path.endsWith(QLatin1String(".txt"));
        // "/res/ab/cd" counts; "/res/bundles/x" and "/bin/x.json" do not, nor does anything under
        // "/gateway/". A file asked for twice counts twice.
        count += content && !document ? 1 : 0;
    }
    return count;
}

int ServedClient::bundleRequests() const
{
    int count = 0;
    for (const HttpsTestServer::Request& request : m_server.requests())
        count += request.path.contains(QLatin1String("/bundles/")) ? 1 : 0;
    return count;
}

QStringList ServedClient::installDifferences(const SampleClientBuild& build) const
{
    return build.installDifferences(stagingFolder());
}

QStringList ServedClient::missingFromCache(const QList<SampleFile>& files) const
{
    return SampleBuild::missingFromCache(resFilesFolder(), files);
}
