#include "pagelogtext.h"

#include "loggableurl.h"

namespace {

QString cut(const QString& text)
{
    if (text.size() <= PageLogText::maxCharacters)
        return text;
    return text.left(PageLogText::maxCharacters) + QStringLiteral(" [cut, %1 characters]").arg(text.size());
}

} // namespace

QString PageLogText::text(const QString& text)
{
    // Cut first: a page's megabytes are never searched for addresses.
    return withoutAddressSecrets(cut(text));
}

QString PageLogText::address(const QUrl& url)
{
    // Their whole text is their content, and a page makes them as long as it
    // likes.
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
        return QStringLiteral("%1: (%2 characters)").arg(scheme).arg(url.toString().size());
    return cut(loggableUrl(url));
}

QString PageLogText::address(const QString& address)
{
    const int schemeEnd = address.indexOf(QLatin1Char(':'));
    const QString scheme = address.left(schemeEnd).toLower();
    if (scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
        return QStringLiteral("%1: (%2 characters)").arg(scheme).arg(address.size());
    return address.isEmpty() ? address : cut(loggableUrl(address.left(maxCharacters * 4)));
}
