#pragma once

#include "index.h"
#include "samplebuild.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

class HttpsTestServer;

// A build written to a temporary folder in the content server's layout
// (files by cachedName, the index text, the bundle's chunk list and chunks),
// ready to be served or to have its chunks put where the unpacker reads them.
class GeneratedBuild
{
public:
    explicit GeneratedBuild(QList<SampleFile> files, int chunkSize = 4096,
                            const QString& build = QStringLiteral("70142"),
                            const QString& indexName = QStringLiteral("client.idx"));

    // count generated files of sizeFrom to sizeTo bytes.
    static QList<SampleFile> files(int count, int sizeFrom = 0, int sizeTo = 3000, quint32 seed = 7);

    const QList<SampleFile>& files() const { return m_files; }
    QString folder() const { return m_folder.path(); }
    QString build() const { return m_build; }
    QString indexName() const { return m_indexName; }
    QString bundlePrefix() const;        // "bundles/<build>/<index name>"
    QString chunkListPath() const;       // server path of the chunk list
    QString chunkPath(int number) const; // server path of chunk number (from 1)
    const QList<QByteArray>& chunks() const { return m_chunks; }
    QByteArray chunkList() const;

    // The index as the launcher parses it, named and numbered for the bundle.
    IndexPtr index() const;

    // Serves the whole build from the server's root.
    void serveOn(HttpsTestServer& server) const;

    // Writes the chunks (or replacements for them) below resFilesFolder as
    // a finished chunk download leaves them.
    void placeChunks(const QString& resFilesFolder) const;
    static void placeChunks(const QString& resFilesFolder, const QString& bundlePrefix,
                            const QList<QByteArray>& chunks);

private:
    QList<SampleFile> m_files;
    QString m_build;
    QString m_indexName;
    QList<QByteArray> m_chunks;
    QTemporaryDir m_folder;
};
