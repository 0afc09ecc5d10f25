/*
 * Checks a project address step by step and derives from it the URL that envelopes are posted to.
 * The first failed check returns a Dsn that carries only an error text, so a valid one has passed
 * them all.
 */
#include "dsn.h"

#include <QRegularExpression>

namespace crashreport {

namespace {

// The key and the project end up in a request header and a path: only plain
// characters are accepted so neither can smuggle anything into them.
bool isPlainToken(const QString& text)
{
    // The plus sign also refuses an empty text, such as a missing user name.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return plain.match(text).hasMatch();
}

} // namespace

Dsn Dsn::invalid(const QString& error)
{
    Dsn dsn;
    dsn.m_error = error;
    return dsn;
}

Dsn Dsn::parse(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty())
        return invalid(QStringLiteral("empty"));
    if (!url.isValid())
        return invalid(QStringLiteral("not a URL"));
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return invalid(QStringLiteral("scheme must be https or http"));
    if (url.host().isEmpty())
        return invalid(QStringLiteral("no host"));
    if (!isPlainToken(url.userName()))
        return invalid(QStringLiteral("no valid public key"));
    if (url.hasQuery() || url.hasFragment())
        return invalid(QStringLiteral("unexpected query or fragment"));

    QString path = url.path();
    // Trailing slashes are cut so that the last segment is the project. For "/prefix/42/" the
    // slash is found at 7, the project is "42" and the endpoint path becomes
    // "/prefix/api/42/envelope/".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString project = path.mid(slash + 1);
    if (slash < 0 || !isPlainToken(project))
        return invalid(QStringLiteral("no valid project"));

    QUrl endpoint;
    endpoint.setScheme(scheme);
    endpoint.setHost(url.host());
    // An address without a port gives -1, which setPort() takes as none.
    endpoint.setPort(url.port());
    endpoint.setPath(path.left(slash) + QStringLiteral("/api/") + project + QStringLiteral("/envelope/"));

    Dsn dsn;
    dsn.m_text = text;
    dsn.m_publicKey = url.userName();
    dsn.m_project = project;
    dsn.m_envelopeUrl = endpoint;
    dsn.m_error.clear();
    return dsn;
}

} // namespace crashreport
