/*
 * Builds a small launcher build in memory, writes it to a folder and reads back what its updater
 * recorded. The file list made for a build goes to the writer, which stores the contents, the
 * index and one version document per channel. When the updater script from that list runs, it
 * leaves a NUL-separated record at the path baked into it. The reader must be given that same
 * path.
 */
#include "launchersamplebuild.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A text a POSIX shell reads as one word, whatever it holds.
QByteArray shellQuoted(const QString& text)
{
    QByteArray quoted = text.toUtf8();
    // A single quote cannot stand inside single quotes, so each one closes the word, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

SampleFile cachedFile(const QString& name, const QByteArray& content, qint32 mode)
{
    const QString md5 = SampleBuild::md5Hex(content);
    SampleFile file;
    file.name = name;
    file.cachedName = md5.left(2) + QLatin1Char('/') + md5;
    file.content = content;
    file.mode = mode;
    return file;
}

} // namespace

QString LauncherSampleBuild::updaterName()
{
    return QStringLiteral("app:/Contents/MacOS/macupdater");
}

QString LauncherSampleBuild::oldUpdaterName()
{
    return QStringLiteral("app:/macupdater");
}

QByteArray LauncherSampleBuild::recordingUpdater(const QString& recordPath)
{
    const QByteArray record = shellQuoted(recordPath);
    const QByteArray partial = shellQuoted(recordPath + QStringLiteral(".partial"));
    // The mv runs only if the group succeeded. pwd -P resolves symbolic links, so the recorded
    // folder can differ in spelling from the one the process was started in.
    return "#!/bin/sh\n"
           "# Records how it was started and changes nothing else.\n"
           "{\n"
           "  printf '%s\\0' \"$(pwd -P)\"\n"
           "  for argument in \"$@\"; do printf '%s\\0' \"$argument\"; done\n"
           "} > "
           + partial + " && mv " + partial + " " + record + "\n";
}

// The updater gets the build as a trailing shell comment, which changes its MD5 and cachedName but
// not what it does.
QList<SampleFile> LauncherSampleBuild::files(const QString& build, const QString& recordPath,
                                             const QString& updaterEntryName)
{
    // The build number in every file keeps builds apart in the cache.
    return {
        cachedFile(QStringLiteral("app:/Contents/MacOS/vyrlauncher"),
                   "launcher program of build " + build.toUtf8() + QByteArray(3000, 'L'), 0755),
        cachedFile(QStringLiteral("app:/Contents/Frameworks/libvyrsupport.so"),
                   "support library of build " + build.toUtf8() + QByteArray(1200, 'S'), 0644),
        cachedFile(updaterEntryName, recordingUpdater(recordPath) + "# build " + build.toUtf8() + "\n", 0755),
    };
}

QString LauncherSampleBuild::indexFileName(const QString& build)
{
    return QStringLiteral("vyrlauncher_mac_%1.txt").arg(build);
}

QString LauncherSampleBuild::versionDocumentName(const QString& channel)
{
    return QStringLiteral("vyrlauncher_mac_%1.json").arg(channel);
}

QByteArray LauncherSampleBuild::versionDocument(const QString& version, const QString& minimum)
{
    QJsonObject document{{QStringLiteral("version"), version}};
    if (!minimum.isEmpty())
        document.insert(QStringLiteral("minimum"), minimum);
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

QString LauncherSampleBuild::write(const QString& folder, const QString& build, const QList<SampleFile>& files,
                                   const QStringList& channels, const QString& minimum)
{
    for (const SampleFile& file : files) {
        // Such an entry gets no file of its own but still has its line in the index.
        if (file.cachedName.startsWith(QLatin1String("sym:")))
            continue;
        const QString error = SampleBuild::writeFile(folder + QLatin1Char('/') + file.cachedName, file.content);
        if (!error.isEmpty())
            return error;
    }
    QString error = SampleBuild::writeFile(folder + QLatin1Char('/') + indexFileName(build),
                                           SampleBuild::indexText(files));
    // Version documents come last and only while nothing has failed, so a build is not announced
    // before its files and index are written.
    for (int i = 0; error.isEmpty() && i < channels.size(); ++i) {
        error = SampleBuild::writeFile(folder + QLatin1Char('/') + versionDocumentName(channels.at(i)),
                                       versionDocument(build, minimum));
    }
    return error;
}

LauncherSampleBuild::UpdaterRecord LauncherSampleBuild::readRecord(const QString& recordPath)
{
    UpdaterRecord record;
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly))
        return record;
    // "/tmp", NUL, "a", NUL splits into "/tmp", "a" and an empty piece. An empty file gives a
    // single piece and fails the size check below; a run without arguments gives two and passes.
    QList<QByteArray> fields = file.readAll().split('\0');
    // Every field ends with a NUL, so the split leaves one empty piece last.
    if (fields.size() < 2 || !fields.last().isEmpty())
        return record;
    fields.removeLast();
    record.workingFolder = QString::fromUtf8(fields.takeFirst());
    for (const QByteArray& field : qAsConst(fields))
        record.arguments.append(QString::fromUtf8(field));
    record.ok = true;
    return record;
}
