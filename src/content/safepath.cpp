#include "safepath.h"

namespace {

const QLatin1String appPrefix("app:/");
const QLatin1String resourcePrefix("res:");
const QLatin1String linkPrefix("sym:");

} // namespace

bool SafePath::isRelativePath(QStringView path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    if (path.contains(QLatin1Char('\\')) || path.contains(QChar(0)))
        return false;
    qsizetype start = 0;
    while (start <= path.size()) {
        qsizetype end = path.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = path.size();
        const QStringView component = path.mid(start, end - start);
        if (component.isEmpty() || component == QLatin1String(".."))
            return false;
        start = end + 1;
    }
    return true;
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
    if (name.startsWith(resourcePrefix))
        return isRelativePath(name.mid(resourcePrefix.size()));
    return isRelativePath(name);
}

bool SafePath::isCachedName(QStringView cachedName)
{
    if (cachedName.startsWith(linkPrefix)) {
        const QStringView target = cachedName.mid(linkPrefix.size());
        return target.startsWith(appPrefix) && isRelativePath(target.mid(appPrefix.size()));
    }
    return isRelativePath(cachedName);
}
