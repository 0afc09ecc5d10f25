#pragma once

#include "samplebuild.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A launcher build as the binaries host serves it: its files under their
// cachedNames, the launcher index "vyrlauncher_mac_<build>.txt" and the
// launcher version documents "vyrlauncher_mac_<channel>.json".
//
// Its updater is a shell script that records how the launcher started it
// (working folder and arguments) in a file and does nothing else, so a test
// can check the hand-over without replacing anything.
class LauncherSampleBuild
{
public:
    // Where the updater lies in a launcher build's index, and where builds of
    // the older layout put it.
    static QString updaterName();
    static QString oldUpdaterName();

    // A POSIX shell script that writes to recordPath its working folder and
    // then each argument, every one followed by a NUL byte. The record
    // appears whole (written aside, then renamed).
    static QByteArray recordingUpdater(const QString& recordPath);

    // The files of a build: the launcher program, a library and the recording
    // updater under updaterEntryName, cached under the first two hex digits
    // of their MD5 like the launcher's cache.
    static QList<SampleFile> files(const QString& build, const QString& recordPath,
                                   const QString& updaterEntryName = updaterName());

    static QString indexFileName(const QString& build);
    static QString versionDocumentName(const QString& channel);
    // {"version": version, "minimum": minimum}; no "minimum" when it is empty.
    static QByteArray versionDocument(const QString& version, const QString& minimum = QString());

    // Writes below folder every file under its cachedName ("sym:" entries
    // excepted), the launcher index, and a version document naming the build
    // for each channel. Empty result on success, else what failed.
    static QString write(const QString& folder, const QString& build, const QList<SampleFile>& files,
                         const QStringList& channels = {QStringLiteral("release")},
                         const QString& minimum = QString());

    // What the recording updater wrote; ok is false while there is no
    // complete record.
    struct UpdaterRecord {
        bool ok = false;
        QString workingFolder;
        QStringList arguments;
    };
    static UpdaterRecord readRecord(const QString& recordPath);
};
