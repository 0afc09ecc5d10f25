#pragma once

#include "samplebuild.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A game client build as a server's update pipeline finds it on the content
// servers: the binary index (the client's files, its start.ini and the three
// resource indexes inside the bundle), the prefetch resources, and every
// common and platform-specific resource file.
//
// Written with write(): below the binaries folder the binary index under its
// public name, each file by cachedName and the bundle of the binary index;
// below the resources folder every resource file by cachedName and the
// bundle of the prefetch index. The patch information document is separate:
// it names the build a server runs, which tests vary on their own.
struct SampleClientBuild {
    QString build;
    // Everything the binary index names, in index order.
    QList<SampleFile> binaries;
    QList<SampleFile> prefetch;
    QList<SampleFile> resources;
    QList<SampleFile> platformResources;

    // clientFiles are "app:" files (or "sym:" links) of the client; start.ini
    // and the resource indexes are added after them.
    static SampleClientBuild make(const QString& build, const QList<SampleFile>& clientFiles,
                                  const QList<SampleFile>& prefetch, const QList<SampleFile>& resources,
                                  const QList<SampleFile>& platformResources);

    // count resource files named "res:<folder>/file<n>.dat", cached like
    // client files; the seed keeps lists of one build apart.
    static QList<SampleFile> resourceFiles(int count, quint32 seed, const QString& folder, int sizeFrom = 0,
                                           int sizeTo = 2048);

    // The file names the launcher gives a build's indexes.
    static QString binaryIndexName(const QString& build);
    static QString prefetchIndexName(const QString& build);
    // Where the binary index's files are installed, below the staging folder.
    static QString startIniPath();
    static QString prefetchIndexPath();
    static QString resourceIndexPath();
    static QString platformResourceIndexPath();

    // The patch information document ("vyrclient_<KEY>.json").
    static QByteArray patchInformation(const QString& build, bool isProtected = false,
                                       const QStringList& platforms = {QStringLiteral("macOS")});
    static QString patchInformationName(const QString& serverKey);

    // Writes the build as described above; empty result on success, else what
    // failed.
    QString write(const QString& binariesFolder, const QString& resourcesFolder, int chunkSize) const;

    // What differs between a staging folder and this build's client, file
    // by file (MD5, links and their targets, files the build does not name);
    // empty when the client is installed exactly.
    QStringList installDifferences(const QString& stagingFolder) const;

    // The binary index text, as the public address serves it.
    QByteArray binaryIndexText() const { return SampleBuild::indexText(binaries); }
};
