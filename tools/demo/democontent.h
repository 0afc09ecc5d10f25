#pragma once

#include "sampleclientbuild.h"

#include <QList>
#include <QString>
#include <QStringList>

// What the demo's content hosts serve, written once below one folder:
//   bin/       the binaries host: every file of the client builds and of the
//              launcher build by cachedName, the public binary indexes, the
//              bundles of the binary indexes, the launcher index
//   res/       the resources host: every resource file by cachedName and the
//              bundles of the prefetch indexes
//   gateway/prod/  the token gateway's answers: each binary index under its
//              protected name
// The documents that choose what is live (patch information, launcher
// version, the site's version) are not part of it: the service writes them
// per run.
//
// Two client builds of the main server: A, and B, which shares most files with
// A and changes, drops and adds a few, so that moving from A to B fetches
// only what differs.
class DemoContent
{
public:
    enum class Build { A, B };

    static QString serverKey();
    // Every server the launcher lists by default: each is served the same
    // build, so every row of the page reaches "Ready".
    static QStringList listedServerKeys();
    static QString buildNumber(Build build);
    // The client build as served; deterministic, so every process that asks
    // gets the same files.
    static SampleClientBuild clientBuild(Build build);

    // A launcher build newer than the running one, whose updater only
    // records how it was started: in the folder it was started in, which is
    // the launcher's shared cache folder.
    static QString launcherUpdateBuild();
    static QList<SampleFile> launcherUpdateFiles();
    static QString updaterRecordPath(const QString& sharedCacheFolder);

    // The folder below root that holds this content: its name is a digest
    // of every index, so content made by another generator or with another
    // fake client is never served for this one.
    static QString folder(const QString& root);
    // Writes everything into folder(root) unless a complete copy is there
    // already (an interrupted write is redone), and removes the copies of
    // other content below root. Empty result on success, else what failed.
    static QString ensure(const QString& root);

private:
    static QString write(const QString& folder);
};
