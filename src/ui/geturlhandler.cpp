/*
 * Narrows a link step by step, by scheme prefix, login query, then code and state, and hands only
 * the query of a full login callback to Settings. A link that fails a step is dropped without an
 * error to the caller.
 */
#include "geturlhandler.h"

#include "protocolutilities.h"
#include "settings.h"

#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <QtDebug>

void GetUrlHandler::handle(const QByteArray& urlBytes)
{
    // With no zero byte indexOf gives -1 and the whole array is the link.
    const int end = urlBytes.indexOf('\0');
    const QByteArray bytes = end < 0 ? urlBytes : urlBytes.left(end);
    // Case-sensitive on purpose: only the exact scheme prefix is ours.
    if (!bytes.startsWith("zeduredur://"))
        return;
    const QUrlQuery query =
        ProtocolUtilities::extractLoginQuery(QUrl(QString::fromUtf8(bytes), QUrl::TolerantMode));
    if (query.isEmpty())
        return;
    if (!ProtocolUtilities::isLoginCallback(query)) {
        qDebug() << "Login callback without code or state ignored";
        return;
    }
    qDebug() << "macCallbackGetUrl";
    Settings::instance()->sendSSOCode(query.toString(QUrl::PrettyDecoded));
}
