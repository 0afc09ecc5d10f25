/*
 * Tells a cancelled login from a finished one when the view closes: closing goes out unless the
 * launcher path was reached or the signal was suppressed.
 */
#include "loginwebengineview.h"

#include <QCloseEvent>

LoginWebEngineView::LoginWebEngineView() : QWebEngineView(nullptr) {}

void LoginWebEngineView::suppressClosingSignal()
{
    m_closingSuppressed = true;
}

bool LoginWebEngineView::isLauncherPath(const QUrl& url)
{
    return url.path(QUrl::FullyDecoded).toLower() == QLatin1String("/launcher");
}

void LoginWebEngineView::closeEvent(QCloseEvent* event)
{
    if (!isLauncherPath(url()) && !m_closingSuppressed)
        emit closing();
    QWebEngineView::closeEvent(event);
}
