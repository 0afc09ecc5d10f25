// Where the login and relay commands arrive. The login windows and the
// WebSocket relay are not part of this build yet: until they are, a login
// window never opens and a relay never listens, and the page is told so
// where it waits for an answer.

#include "customwebpage.h"

#include "pagescript.h"

#include <QtDebug>

using namespace PageScript;

void CustomWebPage::openLoginWidget(const QUrl&, const QString&)
{
    qDebug() << "No login window in this build";
}

void CustomWebPage::closeLoginWindow(bool)
{
}

void CustomWebPage::completeLoginFrom(CustomWebPage*)
{
    // The login code rides in the sending page's address and is never logged.
    qDebug() << "Got ssoCode:";
}

void CustomWebPage::openWebSocket(int port)
{
    executeJavaScript(call(QStringLiteral("websocketopened"), arguments({count(port), count(0)})), {});
}

void CustomWebPage::closeWebSocket()
{
}
