#include "safepath.h"

#include <QFileInfo>

namespace {

const QLatin1String appPrefix("app:/");
const QLatin1String linkPrefix("sym:");

} // namespace

bool SafePath::isRelativePath(QStringView path)
{
    if (path.isEmpty() || path.front() == QLatin1Char('/'))
        return false;
    // One pass, as every line of every index comes through here: no
    // backslash or NUL anywhere, and each component between slashes is
    // neither empty nor "..".
    const auto validComponent = [](const char16_t* component, qsizetype length) {
        return length > 0 && !(length == 2 && component[0] == u'.' && component[1] == u'.');
    };
    const char16_t* const chars = path.utf16();
    const qsizetype size = path.size();
    qsizetype componentStart = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = chars[i];
        if (c > u'/' && c != u'\\')
            continue; // letters, digits and most signs: nothing to look at
        if (c == u'\\' || c == 0)
            return false;
        if (c == u'/') {
            if (!validComponent(chars + componentStart, i - componentStart))
                return false;
            componentStart = i + 1;
        }
    }
    return validComponent(chars + componentStart, size - componentStart);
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
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return false;
        existing = parent;
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    return !canonical.isEmpty()
           && (canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/')));
}
