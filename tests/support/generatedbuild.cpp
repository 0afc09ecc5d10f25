/*
 * Builds one sample build twice, on disk and in memory, so that a test can compare what it serves
 * with what it expects. The constructor does the work: it cuts the bundle stream into m_chunks and
 * writes the folder from the same files and chunk size. Paths, chunk list and index are derived
 * later from the members it set. Failures show up as test expectations, not as return values.
 */
#include "generatedbuild.h"

#include "httpstestserver.h"
#include "indexparser.h"

#include <gtest/gtest.h>

GeneratedBuild::GeneratedBuild(QList<SampleFile> files, int chunkSize, const QString& build,
                               const QString& indexName)
    : m_files(std::move(files)), m_build(build), m_indexName(indexName)
{
    // Uses m_files, since the parameter files was already moved from in the initializer list.
    m_chunks = SampleBuild::splitIntoChunks(SampleBuild::bundleStream(m_files), chunkSize);
    const QString error = SampleBuild::write(m_folder.path(), m_build, m_indexName, m_files, chunkSize);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
}

QList<SampleFile> GeneratedBuild::files(int count, int sizeFrom, int sizeTo, quint32 seed)
{
    return SampleBuild::generateFiles(count, seed, sizeFrom, sizeTo);
}

QString GeneratedBuild::bundlePrefix() const
{
    return QStringLiteral("bundles/") + m_build + QLatin1Char('/') + m_indexName;
}

QString GeneratedBuild::chunkListPath() const
{
    return QLatin1Char('/') + bundlePrefix() + QStringLiteral(".bundle.chunks");
}

QString GeneratedBuild::chunkPath(int number) const
{
    // With the default build and index name, number 1 gives "/bundles/70142/client.idx.bundle.1".
    return QLatin1Char('/') + bundlePrefix() + QStringLiteral(".bundle.%1").arg(number);
}

QByteArray GeneratedBuild::chunkList() const
{
    return SampleBuild::chunkList(m_indexName, m_chunks);
}

IndexPtr GeneratedBuild::index() const
{
    const QByteArray text = SampleBuild::indexText(m_files);
    IndexParser parser;
    EXPECT_TRUE(parser.parse(text.constData(), static_cast<unsigned long>(text.size())))
        << parser.errorString().toStdString();
    IndexPtr index = parser.getIndex();
    // A failed expectation does not leave the method, so the index may be null here and is then
    // returned as null.
    if (index) {
        index->setName(m_indexName);
        index->setBuild(m_build);
    }
    return index;
}

void GeneratedBuild::serveOn(HttpsTestServer& server) const
{
    server.serveFolder(QStringLiteral("/"), m_folder.path());
}

void GeneratedBuild::placeChunks(const QString& resFilesFolder) const
{
    placeChunks(resFilesFolder, bundlePrefix(), m_chunks);
}

void GeneratedBuild::placeChunks(const QString& resFilesFolder, const QString& bundlePrefix,
                                 const QList<QByteArray>& chunks)
{
    for (int i = 0; i < chunks.size(); ++i) {
        // File numbers start at 1: chunks[0] goes to ".bundle.1".
        const QString path = resFilesFolder + QLatin1Char('/') + bundlePrefix + QStringLiteral(".bundle.%1").arg(i + 1);
        const QString error = SampleBuild::writeFile(path, chunks[i]);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    }
}
