#pragma once

#include <QString>

// The chunk folders of the shared cache ("bundles/<build>"), and the builds
// whose bundles tasks of this process are fetching or unpacking. A run
// killed while unpacking leaves its chunks behind; a rerun that finds most
// files present takes the file route and would never come back for them.
// Every scan therefore removes the chunk folders nobody holds a claim on.
class BundleChunkFolders
{
public:
    BundleChunkFolders() = delete;

    // While claimed (claims count), a build's chunk folder is left alone.
    static void claim(const QString& build);
    static void release(const QString& build);

    // Removes the chunks, then the folders, of every build without a claim;
    // a link is removed as a link and never followed. The number of chunks
    // removed.
    static int removeUnclaimed(const QString& resFilesFolder);
};
