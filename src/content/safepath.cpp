#include "safepath.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QLatin1String appPrefix("app:/");
const QLatin1String linkPrefix("sym:");

bool isAtOrBelow(const QString& canonicalRoot, const QString& canonical)
{
    return !canonical.isEmpty()
           && (canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/')));
}

// Where what path names lies, every link resolved, asked of the system
// through opened (path, open): one call, where resolving the path again asks
// once for each of its parts. Empty when neither way can tell.
QString canonicalPathOf(int opened, const QString& path)
{
    char where[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(opened);
    const ssize_t size = ::readlink(self.constData(), where, sizeof where);
    if (size > 0 && size_t(size) < sizeof where && where[0] == '/')
        return QFile::decodeName(QByteArray(where, int(size)));
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

namespace {

// One pass, as every line of every index comes through here: no backslash or
// NUL anywhere, and each component between slashes is neither empty nor "..".
// Char is char16_t for a QString, unsigned char for UTF-8 bytes, where no
// byte of a multi-byte character can be mistaken for one of these signs.
template <typename Char>
bool relativePath(const Char* chars, qsizetype size)
{
    if (size == 0 || chars[0] == Char('/'))
        return false;
    const auto validComponent = [](const Char* component, qsizetype length) {
        return length > 0 && !(length == 2 && component[0] == Char('.') && component[1] == Char('.'));
    };
    qsizetype componentStart = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const Char c = chars[i];
        if (c > Char('/') && c != Char('\\'))
            continue; // letters, digits and most signs: nothing to look at
        if (c == Char('\\') || c == 0)
            return false;
        if (c == Char('/')) {
            if (!validComponent(chars + componentStart, i - componentStart))
                return false;
            componentStart = i + 1;
        }
    }
    return validComponent(chars + componentStart, size - componentStart);
}

bool startsWith(const char* text, int size, QLatin1String prefix)
{
    return size >= prefix.size() && std::memcmp(text, prefix.data(), size_t(prefix.size())) == 0;
}

} // namespace

bool SafePath::isRelativePath(QStringView path)
{
    return relativePath(path.utf16(), path.size());
}

bool SafePath::isRelativePath(const char* path, int size)
{
    return relativePath(reinterpret_cast<const unsigned char*>(path), size);
}

bool SafePath::isFileName(QStringView name)
{
    return isRelativePath(name) && !name.contains(QLatin1Char('/'));
}

bool SafePath::isIndexName(QStringView name)
{
    // "app:" must be followed by its "/": the installer replaces "app:" by the
    // client folder, so "app:x" would name a sibling of that folder.
    if (name.startsWith(QLatin1String("app:")))
        return name.startsWith(appPrefix) && isRelativePath(name.mid(appPrefix.size()));
    return true;
}

bool SafePath::isIndexName(const char* name, int size)
{
    if (startsWith(name, size, QLatin1String("app:")))
        return startsWith(name, size, appPrefix)
               && isRelativePath(name + appPrefix.size(), size - appPrefix.size());
    return true;
}

bool SafePath::isCachedName(const char* cachedName, int size)
{
    if (startsWith(cachedName, size, linkPrefix)) {
        const char* target = cachedName + linkPrefix.size();
        const int targetSize = size - linkPrefix.size();
        return startsWith(target, targetSize, appPrefix)
               && isRelativePath(target + appPrefix.size(), targetSize - appPrefix.size());
    }
    return isRelativePath(cachedName, size);
}

bool SafePath::isCachedName(QStringView cachedName)
{
    if (cachedName.startsWith(linkPrefix)) {
        const QStringView target = cachedName.mid(linkPrefix.size());
        return target.startsWith(appPrefix) && isRelativePath(target.mid(appPrefix.size()));
    }
    return isRelativePath(cachedName);
}

bool SafePath::resolvesInside(const QString& canonicalRoot, const QString& path)
{
    if (canonicalRoot.isEmpty())
        return false;
    QString existing = path;
    for (;;) {
        const int opened = ::open(QFile::encodeName(existing).constData(), O_PATH | O_CLOEXEC);
        if (opened >= 0) {
            const QString canonical = canonicalPathOf(opened, existing);
            ::close(opened);
            return isAtOrBelow(canonicalRoot, canonical);
        }
        // Out of descriptors, say: the path is resolved part by part.
        if (errno != ENOENT && errno != ENOTDIR && QFileInfo::exists(existing))
            return isAtOrBelow(canonicalRoot, QFileInfo(existing).canonicalFilePath());
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return false;
        existing = parent;
    }
}
