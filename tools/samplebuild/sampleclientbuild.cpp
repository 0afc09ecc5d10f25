/*
 * Assembles a complete client build in memory, writes it out as the content servers would hold it,
 * and checks an installed copy against it. The build starts from the caller's file lists; a
 * start.ini and three index texts derived from those lists are appended to the binaries, so the
 * binary index covers them too. Writing and checking both read these lists, so a list changed
 * after assembly no longer matches the index text already embedded. Errors travel as strings, with
 * empty meaning success.
 */
#include "sampleclientbuild.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

// Goes into the public index names only; the platform resource index path and the default platform
// list spell out macOS themselves and do not follow a change here.
const QString platform = QStringLiteral("macOS");
const QString buildFolder = QStringLiteral("/Vyr.app/Contents/Resources/build");

// A file of the binary index, cached under the digest of its name and bytes,
// so two indexes with equal text still lie apart.
SampleFile clientFile(const QString& relativePath, const QByteArray& content)
{
    SampleFile file;
    file.name = QStringLiteral("app:") + relativePath;
    // The digest covers the name with its "app:" prefix, so this cachedName is not the MD5 of the
    // content alone. Two empty resource lists, for instance, still give two separate cache
    // entries.
    const QString md5 = SampleBuild::md5Hex(content + file.name.toUtf8());
    file.cachedName = md5.left(2) + QLatin1Char('/') + md5;
    file.content = content;
    return file;
}

// Writes plain files with no index or bundle, and stops at the first error. Each entry becomes a
// file, so the lists should hold no "sym:" links.
QString writeByCachedName(const QString& folder, const QList<SampleFile>& files)
{
    for (const SampleFile& file : files) {
        const QString error = SampleBuild::writeFile(folder + QLatin1Char('/') + file.cachedName, file.content);
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

} // namespace

SampleClientBuild SampleClientBuild::make(const QString& build, const QList<SampleFile>& clientFiles,
                                          const QList<SampleFile>& prefetch, const QList<SampleFile>& resources,
                                          const QList<SampleFile>& platformResources)
{
    SampleClientBuild client;
    client.build = build;
    client.prefetch = prefetch;
    client.resources = resources;
    client.platformResources = platformResources;
    client.binaries = clientFiles;
    client.binaries.append(clientFile(startIniPath(), QByteArrayLiteral("[main]\nbuild=") + build.toUtf8() + '\n'));
    client.binaries.append(clientFile(prefetchIndexPath(), SampleBuild::indexText(prefetch)));
    client.binaries.append(clientFile(resourceIndexPath(), SampleBuild::indexText(resources)));
    client.binaries.append(clientFile(platformResourceIndexPath(), SampleBuild::indexText(platformResources)));
    return client;
}

QList<SampleFile> SampleClientBuild::resourceFiles(int count, quint32 seed, const QString& folder, int sizeFrom,
                                                   int sizeTo)
{
    QList<SampleFile> files = SampleBuild::generateFiles(count, seed, sizeFrom, sizeTo);
    // Only the name is replaced; cachedName and content stay as generated. A count of 2 with
    // folder "a" gives "res:a/file0.dat" and "res:a/file1.dat".
    for (int i = 0; i < files.size(); ++i)
        files[i].name = QStringLiteral("res:%1/file%2.dat").arg(folder).arg(i);
    return files;
}

QString SampleClientBuild::binaryIndexName(const QString& build)
{
    // Both values are filled in by one arg call, so a percent sign in the build is not taken for a
    // placeholder. Build "7" gives "zeduredurmacOS_7.txt".
    return QStringLiteral("zeduredur%1_%2.txt").arg(platform, build);
}

QString SampleClientBuild::prefetchIndexName(const QString& build)
{
    return QStringLiteral("resfileindex%1_prefetch_%2.txt").arg(platform, build);
}

QString SampleClientBuild::startIniPath()
{
    return buildFolder + QStringLiteral("/start.ini");
}

QString SampleClientBuild::prefetchIndexPath()
{
    return buildFolder + QStringLiteral("/resfileindex_prefetch.txt");
}

QString SampleClientBuild::resourceIndexPath()
{
    return buildFolder + QStringLiteral("/resfileindex.txt");
}

QString SampleClientBuild::platformResourceIndexPath()
{
    return buildFolder + QStringLiteral("/resfileindex_macOS.txt");
}

QByteArray SampleClientBuild::patchInformation(const QString& build, bool isProtected, const QStringList& platforms)
{
    const QJsonObject document{{QStringLiteral("build"), build},
                               {QStringLiteral("protected"), isProtected},
                               {QStringLiteral("platforms"), QJsonArray::fromStringList(platforms)}};
    // QJsonObject keeps its keys sorted, so the text runs build, platforms, protected, whatever
    // the order above.
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

QString SampleClientBuild::patchInformationName(const QString& serverKey)
{
    return QStringLiteral("vyrclient_%1.json").arg(serverKey.toUpper());
}

// Each step runs only while error is empty, so the first failure is returned and files written
// before it stay on disk. Only the binaries and the prefetch list get an index and bundle.
QString SampleClientBuild::write(const QString& binariesFolder, const QString& resourcesFolder, int chunkSize) const
{
    QString error = SampleBuild::write(binariesFolder, build, binaryIndexName(build), binaries, chunkSize);
    if (error.isEmpty())
        error = SampleBuild::write(resourcesFolder, build, prefetchIndexName(build), prefetch, chunkSize);
    if (error.isEmpty())
        error = writeByCachedName(resourcesFolder, resources);
    if (error.isEmpty())
        error = writeByCachedName(resourcesFolder, platformResources);
    return error;
}

// The staging folder should be an absolute path without a trailing slash: relative names begin
// with one, and symLinkTarget returns absolute paths.
QStringList SampleClientBuild::installDifferences(const QString& stagingFolder) const
{
    const QLatin1String appPrefix("app:");
    const QLatin1String linkPrefix("sym:app:");
    QStringList differences;
    QSet<QString> named;
    for (const SampleFile& file : binaries) {
        // Cutting the four characters of "app:" turns "app:/Vyr.app/x" into "/Vyr.app/x", the form
        // the folder scan below looks up.
        const QString relative = file.name.mid(appPrefix.size());
        const QString path = stagingFolder + relative;
        named.insert(relative);
        if (file.cachedName.startsWith(QLatin1String("sym:"))) {
            const QString expected = stagingFolder + file.cachedName.mid(linkPrefix.size());
            if (QFileInfo(path).symLinkTarget() != expected || !QFileInfo(path).isSymLink())
                differences.append(QStringLiteral("link %1 does not lead to %2").arg(relative, expected));
        } else if (SampleBuild::md5OfFile(path) != SampleBuild::md5Hex(file.content)) {
            differences.append(QStringLiteral("file %1 differs").arg(relative));
        }
    }
    // Hidden and System bring in dot files and broken links, which would otherwise go unreported.
    QDirIterator entries(stagingFolder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        // Real folders are passed over, so an extra empty one is no difference; a link to a folder
        // is still checked by name.
        if (entries.fileInfo().isDir() && !entries.fileInfo().isSymLink())
            continue;
        const QString relative = path.mid(stagingFolder.size());
        if (!named.contains(relative))
            differences.append(QStringLiteral("%1 is not in the build").arg(relative));
    }
    return differences;
}
