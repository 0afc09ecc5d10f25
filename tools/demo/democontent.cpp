/*
 * Generates two client builds and a launcher build in memory from fixed seeds, and writes them
 * below a folder named after their indexes. clientBuild() makes each build once per process and
 * hands out copies. ensure() works out the folder name, clears away other content, and calls
 * write() unless the marker file shows that an earlier run finished. Build B is derived from the
 * lists of build A by changed(), so the two share most of their cachedNames and thereby their
 * files on disk.
 */
#include "democontent.h"

#include "launchersamplebuild.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QMutex>

namespace {

const int chunkSize = 1 << 20;
// Written last by ensure(), so its presence means that all the rest was written.
const QString completeMarker = QStringLiteral("complete");
const QString updaterRecordName = QStringLiteral("updater-record");

// Files of mixed sizes like a client's: many small ones, some of a few
// hundred KiB, a few of megabytes. Each group gets its own folder, so names
// never repeat across groups.
QList<SampleFile> clientFiles()
{
    struct Group {
        const char* folder;
        int count;
        quint32 seed;
        int sizeFrom;
        int sizeTo;
    };
    // Sizes are in bytes: up to 8 KiB, 8 to 256 KiB, and 1 to 3 MiB. The seeds differ so that the
    // groups don't repeat each other's content.
    const Group groups[] = {
        {"small", 240, 11, 0, 8 << 10},
        {"medium", 50, 12, 8 << 10, 256 << 10},
        {"large", 4, 13, 1 << 20, 3 << 20},
    };
    QList<SampleFile> files;
    for (const Group& group : groups) {
        QList<SampleFile> generated = SampleBuild::generateFiles(group.count, group.seed, group.sizeFrom, group.sizeTo);
        for (int i = 0; i < generated.size(); ++i)
            generated[i].name = QStringLiteral("app:/Vyr.app/Contents/Resources/%1/file%2.bin").arg(QLatin1String(group.folder)).arg(i);
        files += generated;
    }
    // A framework folder reached through a link, as client bundles have.
    files.first().name = QStringLiteral("app:/Vyr.app/Contents/Frameworks/A/libvyr.so");
    // A link has no content; its cachedName holds "sym:" and the target, here the folder the first
    // file was just moved to.
    SampleFile link;
    link.name = QStringLiteral("app:/Vyr.app/Contents/Frameworks/Current");
    link.cachedName = QStringLiteral("sym:app:/Vyr.app/Contents/Frameworks/A");
    files.append(link);
    // The fake game client is the build's client binary, so Play starts it.
    files.prepend(SampleBuild::fakeClient());
    return files;
}

// Sets content and cachedName together, as the name is derived from the content: two hex digits, a
// slash, then the whole digest. The file's own name stays, so an index shows the same file with
// new content.
SampleFile withContent(SampleFile file, const QByteArray& content)
{
    const QString md5 = SampleBuild::md5Hex(content);
    file.content = content;
    file.cachedName = md5.left(2) + QLatin1Char('/') + md5;
    return file;
}

// Build B: every tenth file changed, one dropped, two added.
QList<SampleFile> changed(const QList<SampleFile>& files, quint32 seed)
{
    QList<SampleFile> result;
    for (int i = 0; i < files.size(); ++i) {
        const SampleFile& file = files.at(i);
        // Position 5 is the dropped file. Position 0, the game client, is neither dropped nor
        // changed, so both builds start the same one.
        if (i == 5)
            continue;
        const bool link = file.cachedName.startsWith(QLatin1String("sym:"));
        // Positions 3, 13, 23 and so on get new content and with it a new cachedName. A link is
        // passed over even at such a position, because withContent() would replace its "sym:"
        // target with a digest.
        result.append(i % 10 == 3 && !link ? withContent(file, file.content + "\nchanged in build B\n") : file);
    }
    QList<SampleFile> added = SampleBuild::generateFiles(2, seed, 1000, 20000);
    for (int i = 0; i < added.size(); ++i)
        added[i].name = QStringLiteral("app:/Vyr.app/Contents/Resources/added/file%1.bin").arg(i);
    return result + added;
}

QList<SampleFile> resources(const QString& folder, int count, quint32 seed, int sizeTo)
{
    return SampleClientBuild::resourceFiles(count, seed, folder, 0, sizeTo);
}


// The gateway answers a protected index request with the index text; the
// name is the public one without its extension.
QString writeGatewayAnswer(const QString& gateway, const SampleClientBuild& build)
{
    // Chopping four characters relies on an extension of three letters and a dot.
    QString name = SampleClientBuild::binaryIndexName(build.build);
    name.chop(4);
    return SampleBuild::writeFile(gateway + QLatin1Char('/') + name, build.binaryIndexText());
}

} // namespace

QString DemoContent::serverKey()
{
    return QStringLiteral("kal");
}

QStringList DemoContent::listedServerKeys()
{
    return {serverKey(), QStringLiteral("vant"), QStringLiteral("brontara")};
}

QString DemoContent::buildNumber(Build build)
{
    return build == Build::A ? QStringLiteral("1000001") : QStringLiteral("1000002");
}

SampleClientBuild DemoContent::clientBuild(Build build)
{
    // Generating a build's megabytes takes a moment, and the checks ask often.
    static QMutex mutex;
    static QMap<Build, SampleClientBuild> made;
    // Held while a build is generated, so a second thread asking for it waits and then finds it in
    // the map.
    QMutexLocker lock(&mutex);
    const auto found = made.constFind(build);
    if (found != made.constEnd())
        return found.value();
    QList<SampleFile> client = clientFiles();
    QList<SampleFile> prefetch = resources(QStringLiteral("prefetch"), 30, 21, 64 << 10);
    QList<SampleFile> common = resources(QStringLiteral("common"), 100, 22, 128 << 10);
    QList<SampleFile> platform = resources(QStringLiteral("platform"), 20, 23, 64 << 10);
    // The platform resources stay the same in both builds. Each changed list has a seed of its own
    // for its added files.
    if (build == Build::B) {
        client = changed(client, 31);
        prefetch = changed(prefetch, 32);
        common = changed(common, 33);
    }
    return made.insert(build, SampleClientBuild::make(buildNumber(build), client, prefetch, common, platform)).value();
}

QString DemoContent::launcherUpdateBuild()
{
    return QStringLiteral("2399999");
}

QList<SampleFile> DemoContent::launcherUpdateFiles()
{
    // A relative record path: the updater runs in the launcher's shared cache
    // folder, so each run of the launcher gets its own record.
    return LauncherSampleBuild::files(launcherUpdateBuild(), updaterRecordName);
}

QString DemoContent::updaterRecordPath(const QString& sharedCacheFolder)
{
    return sharedCacheFolder + QLatin1Char('/') + updaterRecordName;
}

QString DemoContent::folder(const QString& root)
{
    // The index texts stand for the files, so a changed file gives a new folder name. chunkSize
    // and the layout made by write() are not in the digest: altering only those keeps the name,
    // and a complete copy already there stays in use.
    QCryptographicHash digest(QCryptographicHash::Md5);
    for (Build build : {Build::A, Build::B}) {
        const SampleClientBuild client = clientBuild(build);
        for (const QList<SampleFile>* files : {&client.binaries, &client.prefetch, &client.resources, &client.platformResources})
            digest.addData(SampleBuild::indexText(*files));
    }
    digest.addData(SampleBuild::indexText(launcherUpdateFiles()));
    // Twelve hex digits, 48 bits of the digest, keep the name short.
    return root + QStringLiteral("/content-") + QString::fromLatin1(digest.result().toHex().left(12));
}

QString DemoContent::ensure(const QString& root)
{
    const QString folder = DemoContent::folder(root);
    // Runs before the marker is looked at, so old copies go even when nothing has to be written.
    for (const QString& name : QDir(root).entryList({QStringLiteral("content-*")}, QDir::Dirs)) {
        if (root + QLatin1Char('/') + name != folder)
            QDir(root + QLatin1Char('/') + name).removeRecursively();
    }
    if (QFile::exists(folder + QLatin1Char('/') + completeMarker))
        return QString();
    // Without the marker, whatever is there may be half written and is not built upon.
    QDir(folder).removeRecursively();
    const QString error = write(folder);
    if (!error.isEmpty())
        return error;
    // The marker is empty; only its existence counts. If writing it fails, the error is returned
    // and the next call writes everything again.
    return SampleBuild::writeFile(folder + QLatin1Char('/') + completeMarker, QByteArray());
}

QString DemoContent::write(const QString& folder)
{
    const QString binaries = folder + QStringLiteral("/bin");
    const QString resourceFiles = folder + QStringLiteral("/res");
    const QString gateway = folder + QStringLiteral("/gateway/prod");
    // Both builds go into the same folders. A file they share has one cachedName and so one place
    // there, while the index names carry the build number and stay apart.
    for (Build build : {Build::A, Build::B}) {
        const SampleClientBuild client = clientBuild(build);
        QString error = client.write(binaries, resourceFiles, chunkSize);
        if (error.isEmpty())
            error = writeGatewayAnswer(gateway, client);
        if (!error.isEmpty())
            return error;
    }
    return LauncherSampleBuild::write(binaries, launcherUpdateBuild(), launcherUpdateFiles(), {});
}
