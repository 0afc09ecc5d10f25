#pragma once

#include "httpstestserver.h"
#include "sampleclientbuild.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class ProductIniOverride;

// The content services of one game server on 127.0.0.1, for tests that run
// a server's update pipeline for real: an HTTPS test server with the
// binaries host under "/bin/" (also the patch information's host), the
// resources host under "/res/" and the token gateway under "/gateway/",
// product.ini pointing the launcher at them, and a shared cache folder of its
// own that does not exist yet. Everything is restored when it goes.
class ServedClient
{
public:
    explicit ServedClient(const QString& serverKey = QStringLiteral("kal"));
    ~ServedClient();

    ServedClient(const ServedClient&) = delete;
    ServedClient& operator=(const ServedClient&) = delete;

    // A small client: clientFiles files (one of them below a folder a link
    // points at, and that link), 8 prefetch, 10 common and 4 platform
    // resource files. The seed makes the contents of one build.
    static SampleClientBuild sampleBuild(const QString& build, quint32 seed = 1, int clientFiles = 12);

    // Writes the build below the served folders (earlier builds stay) and
    // serves patch information naming it. A protected build's binary index is
    // served only by the gateway.
    void publish(const SampleClientBuild& build, bool isProtected = false, int chunkSize = 4096);
    void servePatchInformation(const QByteArray& document);

    HttpsTestServer& server() { return m_server; }
    QString serverKey() const { return m_serverKey; }
    QString binariesFolder() const { return m_binaries.path(); }
    QString resourcesFolder() const { return m_resources.path(); }
    QString cacheFolder() const;
    QString stagingFolder() const;
    QString resFilesFolder() const;

    // Server paths.
    QString patchInformationPath() const;
    static QString publicIndexPath(const QString& build);
    static QString protectedIndexPath(const QString& build);
    // Requests for single files (not documents, indexes or bundle parts).
    int fileRequests() const;
    int bundleRequests() const;

    // What differs between the staging folder and the build's client, file by
    // file (MD5, links and their targets, files the build does not name);
    // empty when the client is installed exactly.
    QStringList installDifferences(const SampleClientBuild& build) const;
    // The files of the list that the cache lacks or holds with other bytes.
    QStringList missingFromCache(const QList<SampleFile>& files) const;

private:
    QString m_serverKey;
    HttpsTestServer m_server;
    QTemporaryDir m_binaries;
    QTemporaryDir m_resources;
    QTemporaryDir m_cacheParent;
    std::unique_ptr<ProductIniOverride> m_product;
};
