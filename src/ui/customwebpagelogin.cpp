// The login windows and the WebSocket relay of the page bridge.

#include "customwebpage.h"

#include "eventlogger.h"
#include "helpers.h"
#include "launcheraddress.h"
#include "loginwebengineview.h"
#include "pagelogtext.h"
#include "pagescript.h"
#include "protocolutilities.h"
#include "settings.h"
#include "sockethandler.h"
#include "weblog.h"

#include <QGridLayout>
#include <QtDebug>

using namespace PageScript;

namespace {

const QLatin1String codeItem("code");
const QLatin1String stateItem("state");
const QLatin1String rememberItem("remember");

QString itemValue(const QUrlQuery& query, const QString& item)
{
    return query.queryItemValue(item, QUrl::FullyDecoded);
}

void setLoginWindowOpen(CustomWebPage* page, bool open)
{
    page->executeJavaScript(call(QStringLiteral("setIsLoginWindowOpen"), flag(open)), {});
}

void recordCancelledLogin(CustomWebPage* page)
{
    EventLogger::instance()->loginCancelled();
    page->executeJavaScript(call(QStringLiteral("sendLoginCancelledToAnalytics")), {});
}

// A window is titled as the launcher only while it shows one of the
// launcher's pages; any other page shows under the host it came from, so
// that no site can dress a window of its own as the launcher's. A window is
// never left untitled: the desktop would show it under the application's
// name.
QString windowTitle(const QUrl& url)
{
    if (LauncherAddress::isLauncherPage(url))
        return Settings::instance()->getLauncherTitle();
    // A blob: address names the origin that made it.
    const QUrl origin = url.scheme().toLower() == QLatin1String("blob") ? QUrl(url.path()) : url;
    if (LauncherAddress::isWebAddress(origin))
        return origin.host();
    return QStringLiteral("about:blank");
}

void titleAfterItsPage(LoginWebEngineView* view, QWebEnginePage* page)
{
    view->setWindowTitle(windowTitle(page->url()));
    QObject::connect(page, &QWebEnginePage::urlChanged, view,
                     [view](const QUrl& url) { view->setWindowTitle(windowTitle(url)); });
}

} // namespace

// --- the embedded login view ------------------------------------------------------

void CustomWebPage::openLoginWidget(const QUrl& url, const QString& username)
{
    m_autofillUsername = username;
    createLoginWindow();
    if (m_loginView)
        m_loginView->page()->load(url);
}

void CustomWebPage::createLoginWindow()
{
    if (m_loginView)
        return;
    auto* view = new LoginWebEngineView();
    m_loginView = view;
    view->resize(Settings::instance()->getPopupWindowSize());
    auto* page = new CustomWebPage(view, m_environment);
    page->setOwner(this);
    page->m_loginWindow = LoginWindow::Launchers;
    view->setPage(page);
    titleAfterItsPage(view, page);
    // The launcher page shows around the login form.
    view->setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);

    if (QGridLayout* grid = hostGrid()) {
        grid->addWidget(view, 1, 1, 1, 1);
        grid->setRowMinimumHeight(0, 90);
        grid->setRowMinimumHeight(2, 40);
        grid->setColumnMinimumWidth(1, 500);
    }

    connect(view, &LoginWebEngineView::closing, this, [this] { recordCancelledLogin(this); });
    connect(view, &QWebEngineView::loadFinished, this, &CustomWebPage::onLoginViewLoadFinished);
    EventLogger::instance()->loginFlowStarted(DisplayMethod::EMBEDDED_WIDGET);
    view->showNormal();
}

LoginWebEngineView* CustomWebPage::loginView() const
{
    return m_loginView;
}

QGridLayout* CustomWebPage::hostGrid() const
{
    QWidget* launcherView = view();
    QWidget* host = launcherView ? launcherView->parentWidget() : nullptr;
    return host ? qobject_cast<QGridLayout*>(host->layout()) : nullptr;
}

void CustomWebPage::onLoginViewLoadFinished(bool ok)
{
    // A navigation the login page refused leaves its page shown.
    auto* loginPage = m_loginView ? qobject_cast<CustomWebPage*>(m_loginView->page()) : nullptr;
    if (!ok && loginPage && loginPage->refusedLastNavigation())
        return;
    if (ok) {
        setLoginWindowOpen(this, true);
        if (m_loginView) {
            m_loginView->setFocus(Qt::OtherFocusReason);
            if (!m_autofillUsername.isEmpty()) {
                loginPage->runJavaScript(
                    QStringLiteral("if (document.getElementById('UserName')) "
                                   "document.getElementById('UserName').value = %1;")
                        .arg(text(m_autofillUsername)));
                loginPage->runJavaScript(QStringLiteral(
                    "if (document.getElementById('Password')) document.getElementById('Password').focus();"));
                m_autofillUsername.clear();
            }
        }
    } else {
        setLoginWindowOpen(this, false);
        showErrorMessage(tr("Login failure"), tr("Could not open login window. Check internet connection and try again."),
                         10);
        EventLogger::instance()->notificationDisplayed(8);
        closeLoginWindow(true);
    }
    const int elapsed = m_loadTimer.isValid() ? int(m_loadTimer.elapsed()) : 0;
    EventLogger::instance()->webPageLoaded(m_loadStartUrl, PageLogText::address(url()), elapsed, ok);
}

void CustomWebPage::closeLoginWindow(bool cancelled)
{
    if (!m_loginView)
        return;
    setLoginWindowOpen(this, false);
    qDebug() << "Closing login window";
    if (cancelled)
        EventLogger::instance()->loginCancelled();
    // Forgotten at once: a view on its way out is never handed a new login,
    // and whatever it still reports is no news of the current one.
    LoginWebEngineView* view = m_loginView;
    m_loginView = nullptr;
    disconnect(view, nullptr, this, nullptr);
    view->hide();
    view->deleteLater();
}

// --- pop-up windows ---------------------------------------------------------------

QWebEnginePage* CustomWebPage::createWindow(WebWindowType)
{
    // A window opened from a pop-up belongs to the launcher page as well, so
    // a login that ends in it still reaches the launcher page.
    CustomWebPage* launcherPage = m_owner ? m_owner.data() : this;
    // The window this page's main frame announced, if it is this one. A
    // login window may open further ones for its login; any other page not.
    const bool announced = m_windowAnnounced && (!m_loginPage || m_loginWindow == LoginWindow::Launchers);
    m_windowAnnounced = false;
    // Windows the user closed are gone already.
    launcherPage->m_popupViews.removeAll(QPointer<LoginWebEngineView>());
    // The engine asks only after a user gesture; a page that keeps asking
    // still gets no more than a few windows at once.
    if (launcherPage->m_popupViews.size() >= maxOpenPopups) {
        qCWarning(lcWeb) << "Refusing to open a further window:" << maxOpenPopups << "are open";
        return nullptr;
    }

    auto* view = new LoginWebEngineView();
    // A window the user closed is gone with its page and renderer.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setAcceptDrops(false);
    fixShadow(view);
    view->resize(Settings::instance()->getPopupWindowSize());
    auto* page = new CustomWebPage(view, m_environment);
    page->setOwner(launcherPage);
    page->m_loginWindow = announced ? LoginWindow::Launchers : LoginWindow::Foreign;
    if (!announced)
        qCWarning(lcWeb) << "A window that the launcher's page did not open ends no login";
    view->setPage(page);
    titleAfterItsPage(view, page);
    launcherPage->m_popupViews.append(view);
    view->showNormal();

    connect(page, &QWebEnginePage::windowCloseRequested, launcherPage, [launcherPage, view] {
        launcherPage->m_popupViews.removeAll(view);
        view->deleteLater();
    });
    QPointer<CustomWebPage> guardedPage = page;
    connect(view, &LoginWebEngineView::closing, launcherPage, [launcherPage, view, guardedPage] {
        // A window closed again later is still one cancelled login.
        disconnect(view, &LoginWebEngineView::closing, nullptr, nullptr);
        // A window the launcher opened no login in cancels none.
        if (guardedPage && guardedPage->loginWindow() == LoginWindow::Launchers)
            recordCancelledLogin(launcherPage);
    });
    EventLogger::instance()->loginFlowStarted(DisplayMethod::POPUP_WINDOW);
    return page;
}

QList<LoginWebEngineView*> CustomWebPage::popupViews() const
{
    QList<LoginWebEngineView*> views;
    for (const QPointer<LoginWebEngineView>& view : m_popupViews)
        if (view)
            views.append(view);
    return views;
}

void CustomWebPage::closePopupViews()
{
    const QList<QPointer<LoginWebEngineView>> views = m_popupViews;
    m_popupViews.clear();
    for (const QPointer<LoginWebEngineView>& view : views) {
        if (!view)
            continue;
        view->close();
        delete view.data();
    }
}

void CustomWebPage::onWindowNotice(const ConsoleSeal::Message& message)
{
    // Only the main frame of a launcher's page speaks with the seal; the
    // page may have moved on since the document was made.
    if (!LauncherAddress::isLauncherPage(url()) || !LauncherAddress::isLauncherPage(message.origin))
        return;
    m_windowAnnounced = message.command == ConsoleSeal::windowOpeningNotice;
}

// --- the end of a login ------------------------------------------------------------

void CustomWebPage::completeLoginFrom(CustomWebPage* senderPage)
{
    // The login code rides in the sending page's address and is never logged.
    qDebug() << "Got ssoCode:";
    if (senderPage)
        endLogin(senderPage, QUrlQuery(senderPage->url()));
}

void CustomWebPage::endLogin(CustomWebPage* window, const QUrlQuery& query)
{
    if (!hasLauncherLoginOpenIn(window)) {
        qCWarning(lcWeb) << "Ignoring a login end from a window in which the launcher started no login:"
                         << PageLogText::address(window->url());
        return;
    }
    if (!ProtocolUtilities::isLoginCallback(query)) {
        qCWarning(lcWeb) << "Ignoring a login end without code or state from" << PageLogText::address(window->url());
        return;
    }
    sendSsoCode(query);
    if (auto* view = qobject_cast<LoginWebEngineView*>(window->view())) {
        if (m_popupViews.removeAll(view) > 0)
            view->deleteLater();
    }
    closeLoginWindow(false);
}

bool CustomWebPage::hasLauncherLoginOpen() const
{
    if (m_loginView)
        return true;
    for (const QPointer<LoginWebEngineView>& popup : m_popupViews) {
        const auto* page = popup ? qobject_cast<const CustomWebPage*>(popup->page()) : nullptr;
        if (page && popup->isVisible() && hasLauncherLoginOpenIn(page))
            return true;
    }
    return false;
}

bool CustomWebPage::hasLauncherLoginOpenIn(const CustomWebPage* window) const
{
    // Not the launcher's own window either: a login is never open in it, and
    // a frame of another site may move it to any page of the launcher site.
    if (!window || window == this || window->m_owner != this || window->m_loginWindow != LoginWindow::Launchers)
        return false;
    QWidget* view = window->view();
    if (view && view == m_loginView)
        return true;
    for (const QPointer<LoginWebEngineView>& popup : m_popupViews)
        if (popup && popup == view)
            return true;
    return false;
}

void CustomWebPage::onSsoCodeReceived(QString query)
{
    const QUrlQuery callback(query);
    if (!ProtocolUtilities::isLoginCallback(callback)) {
        qCWarning(lcWeb) << "Ignoring a login callback without code or state";
        return;
    }
    // A link from outside (the desktop, a second launcher) ends a login only
    // while one the launcher started is open: any web site can send the
    // browser to a callback address with a code of its choosing.
    if (!hasLauncherLoginOpen()) {
        qCWarning(lcWeb) << "Ignoring a login callback: no login the launcher started is open";
        return;
    }
    // The login ended outside the view: closing it now is no cancellation.
    if (m_loginView)
        m_loginView->suppressClosingSignal();
    sendSsoCode(callback);
    closeLoginWindow(false);
}

void CustomWebPage::sendSsoCode(const QUrlQuery& query)
{
    QStringList literals{text(itemValue(query, codeItem)), text(itemValue(query, stateItem))};
    if (query.hasQueryItem(rememberItem))
        literals.append(flag(itemValue(query, rememberItem).toLower() == QLatin1String("true")));
    executeJavaScript(call(QStringLiteral("ssoCode"), arguments(literals)),
                      QStringLiteral("ssoCode (code and state omitted from logging)"));
}

// --- the WebSocket relay -------------------------------------------------------------

void CustomWebPage::openWebSocket(int port)
{
    auto relay = std::make_unique<SocketHandler>();
    // The old relay goes first, so a new one can listen on the same port.
    m_socketHandler.reset();
    m_socketHandler = std::move(relay);
    connect(m_socketHandler.get(), &SocketHandler::textMessageReceived, this, &CustomWebPage::onTextMessageReceived);
    // The page may name any number; only its low 16 bits are a port.
    const bool listening = m_socketHandler->startListening(quint16(port));
    executeJavaScript(call(QStringLiteral("websocketopened"), arguments({count(port), count(listening ? 1 : 0)})), {});
}

void CustomWebPage::closeWebSocket()
{
    m_socketHandler.reset();
}

void CustomWebPage::onTextMessageReceived(QString message)
{
    // Messages come from any program on the machine and may carry anything:
    // the log gets their length, never their text.
    qDebug() << "Text message received:" << message.size() << "characters";
    if (message.contains(QLatin1Char('\''))) {
        qWarning() << "CustomWebPage::onTextMessageReceived - Invalid message:" << message.size() << "characters";
        return;
    }
    if (!m_javascriptReady && !mayQueueRelayMessage(message))
        return;
    executeJavaScript(call(QStringLiteral("websocketmessage"), text(message)),
                      QStringLiteral("websocketmessage (%1 characters)").arg(message.size()));
}

bool CustomWebPage::mayQueueRelayMessage(const QString& message)
{
    // Any local program may connect, and the page may take long to become
    // ready: what waits for it is bounded, the oldest messages kept.
    const qint64 bytes = message.toUtf8().size();
    if (m_queuedRelayMessages >= maxQueuedRelayMessages || m_queuedRelayBytes + bytes > maxQueuedRelayBytes) {
        if (!m_droppingRelayMessages)
            qCWarning(lcWeb) << "The page is not ready and holds" << m_queuedRelayMessages
                             << "relay messages: further relay messages are dropped until it takes them";
        m_droppingRelayMessages = true;
        return false;
    }
    ++m_queuedRelayMessages;
    m_queuedRelayBytes += bytes;
    return true;
}
