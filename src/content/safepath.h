#pragma once

#include <QString>
#include <QString>
#include <QStringView>

// Checks for paths that come from downloaded data (index names, cached names,
// link targets, chunk names, build numbers, server keys, profile names). Each
// is checked once where it enters; a path that passes cannot leave the folder
// it is appended to.
namespace SafePath {

// A relative path of one or more components: not empty, not absolute, no
// empty or ".." component, no backslash and no NUL.
bool isRelativePath(QStringView path);
// The same for UTF-8 bytes, as an index line holds them.
bool isRelativePath(const char* path, int size);

// A single file or folder name: a relative path of exactly one component.
bool isFileName(QStringView name);

// An index entry's name: a name that begins "app:" is a path below the
// client folder and must be "app:/" followed by a relative path. Names of any
// other form are identifiers that nothing turns into a path; they pass as
// they are.
bool isIndexName(QStringView name);
inline bool isIndexName(const QString& name)
{
    return isIndexName(QStringView(name));
}
bool isIndexName(const char* name, int size);

// An index entry's cachedName: a relative path, or "sym:" followed by the
// link target's name in the "app:/" form.
bool isCachedName(QStringView cachedName);
inline bool isCachedName(const QString& cachedName)
{
    return isCachedName(QStringView(cachedName));
}
bool isCachedName(const char* cachedName, int size);

// Whether path, once every link in it is resolved, names canonicalRoot (a
// canonical path) or something below it. The deepest part that exists is
// resolved, so the answer holds for folders still to be made below it. Every
// writer and deleter of downloaded data asks before it touches a path: a
// folder link inside its root may lead anywhere.
bool resolvesInside(const QString& canonicalRoot, const QString& path);

} // namespace SafePath
