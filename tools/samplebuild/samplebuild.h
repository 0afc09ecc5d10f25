#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// One file of a sample build: where the client wants it (name), where it
// lies in the cache and on the content server (cachedName), and its bytes.
// A "sym:" cachedName stands for a link; it has a record in the bundle but
// no file on the server.
struct SampleFile {
    QString name;
    QString cachedName;
    QByteArray content;
    qint32 mode = 0644;
};

// Writes builds in the formats the launcher reads: the index text, every
// file under its cachedName, and the bundle (chunk list and chunks) under
// "bundles/<build>/<index name>". Deterministic: the same arguments give the
// same bytes.
class SampleBuild
{
public:
    // count files of sizeFrom to sizeTo bytes (content compresses roughly
    // like game data: runs of text with noise), cached under the first two
    // hex digits of their MD5 like the launcher's cache.
    static QList<SampleFile> generateFiles(int count, quint32 seed, int sizeFrom = 0, int sizeTo = 4096);

    static QString md5Hex(const QByteArray& bytes);
    // The MD5 of a file's bytes; "<missing>" when it cannot be read.
    static QString md5OfFile(const QString& path);
    // The cachedNames of the files that a cache folder lacks or holds with
    // other bytes ("sym:" entries have no file and are skipped).
    static QStringList missingFromCache(const QString& cacheFolder, const QList<SampleFile>& files);

    // One line per file: name, cachedName, md5, size, compressedSize, mode.
    static QByteArray indexText(const QList<SampleFile>& files);

    // One bundle record: the zlib stream's length (signed 32-bit little
    // endian), the content's size (unsigned 32-bit big endian), the stream.
    static QByteArray record(const QByteArray& content);
    // The records of every file, in index order.
    static QByteArray bundleStream(const QList<SampleFile>& files);
    // Cuts the stream into chunks of chunkSize bytes; the last may be shorter.
    static QList<QByteArray> splitIntoChunks(const QByteArray& stream, int chunkSize);

    static QString chunkName(const QString& indexName, int number);
    // The chunk list document: [{"name", "size", "checksum"}, ...].
    static QByteArray chunkList(const QString& indexName, const QList<QByteArray>& chunks);

    // Writes below folder: each file under its cachedName ("sym:" entries
    // excepted), the index text under indexName, and the chunk list and
    // chunks under "bundles/<build>/". Empty result on success, else what
    // failed.
    static QString write(const QString& folder, const QString& build, const QString& indexName,
                         const QList<SampleFile>& files, int chunkSize);

    // The fake game client (fakeclient.c) as a build's client binary: named
    // "app:/Vyr.app/Contents/MacOS/vyrclient", executable, cached under its
    // MD5 like every other file. Its content is empty when the program
    // cannot be read.
    static SampleFile fakeClient();

    // Writes bytes to path, creating its folder; empty result on success.
    static QString writeFile(const QString& path, const QByteArray& bytes);
};
