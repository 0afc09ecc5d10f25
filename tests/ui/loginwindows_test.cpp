/*
 * Drives the launcher page and its login windows in a real web engine and checks how a login
 * begins, ends or is cancelled. LoginTest serves a small identity provider; the tests open a login
 * as an embedded view or, through a click, as a pop-up. It ends by the form's redirect, by a
 * signal from the gui or by the callback scheme. The outcome is read from the calls recorded on
 * the launcher page, the event queue and the captured log. Pages load and views are deleted
 * asynchronously, so the tests wait for conditions and hold views in QPointers that turn null.
 */
#include "customwebpage.h"
#include "geturlhandler.h"
#include "httpstestserver.h"
#include "launcherrun.h"
#include "logcapture.h"
#include "loginwebengineview.h"
#include "pagescript.h"
#include "recordingpage.h"
#include "settings.h"
#include "urlhandover.h"
#include "waitforcondition.h"
#include "webfixture.h"

#include "vyr_launcher/launcher.pb.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QJsonDocument>
#include <QPointer>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <QWindow>

namespace {

// Text that is not a JSON array yields an empty array without complaint, so a typing error in an
// expected value shows up as a comparison with [].
QJsonArray jsonArray(const char* text)
{
    return QJsonDocument::fromJson(text).array();
}

// The identity provider's pages, kept on the test site: a login form whose
// user-name field counts how often the launcher fills it, a submission that
// redirects to the launcher's end-of-login page with a code and a state, and
// a page that closes its own window.
const char* const loginForm = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Log in</title></head><body>
<form id="login" action="/authorize" method="get">
  <input id="UserName" name="user"><input id="Password" name="password" type="password">
</form>
<script>
  window.__fills = 0;
  var field = document.getElementById("UserName");
  var value = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value");
  Object.defineProperty(field, "value", {
    get: function () { return value.get.call(this); },
    set: function (text) { window.__fills += 1; value.set.call(this, text); }
  });
</script>
</body></html>
)";

// The launcher's end-of-login page: it reports the end of the login the way
// the launcher's site does.
const char* const loginEnd = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<script>console.log("launcher:" + JSON.stringify({ cmd: "ssoCode", code: "not read" }));</script>
</body></html>
)";

// Closes its window from script while it loads, with no action by the user.
const char* const closingPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><script>window.close();</script></body></html>
)";

// Characters that an address has to carry encoded.
const QString redirectCode = QStringLiteral("c0de+/=");
// Unencoded, the & would end the parameter early and the % would start a broken escape. The + in
// the code above could pass for a space.
const QString redirectState = QStringLiteral("st&te %");

// Waits for the next loadFinished, whether the load succeeded or failed; callers that care check
// the result themselves. The spy starts here, so a load that ended before the call is not seen and
// the wait runs to its limit.
bool waitForViewLoad(QWebEngineView* view)
{
    QSignalSpy loaded(view, &QWebEngineView::loadFinished);
    return loaded.wait(60000);
}

} // namespace

// Adds the login pages to the test site and the helpers that open login windows the two ways the
// launcher knows: embedded, through openLoginWidget, and as a pop-up, through a click that calls
// window.open.
class LoginTest : public WebFixture
{
protected:
    void SetUp() override
    {
        // Has to come first, because m_site is used right after it.
        WebFixture::SetUp();
        HttpsTestServer& server = m_site->server();
        server.serve("/login", LauncherTestSite::html(loginForm));
        QUrlQuery end;
        // QUrlQuery leaves a + as it stands, so the values are encoded beforehand: "c0de+/="
        // becomes c0de%2B%2F%3D and "st&te %" becomes st%26te%20%25.
        end.addQueryItem("code", QString::fromLatin1(QUrl::toPercentEncoding(redirectCode)));
        end.addQueryItem("state", QString::fromLatin1(QUrl::toPercentEncoding(redirectState)));
        // The form submits here with GET, whatever the user typed. The redirect then carries code
        // and state to the end page in its address, which is where the launcher has to read them.
        server.serve("/authorize", HttpsTestServer::status(302).withHeader(
                                       "Location", ("/launcher?" + end.toString(QUrl::FullyEncoded)).toUtf8()));
        server.serve("/launcher", LauncherTestSite::html(loginEnd));
        server.serve("/closing", LauncherTestSite::html(closingPage));
    }

    // The tests add queries such as ?first or ?nested merely to tell windows apart; the same page
    // answers them.
    QUrl siteUrl(const QString& pathAndQuery) const { return m_site->server().url(pathAndQuery); }

    // A login view of the launcher page that has loaded the address; null
    // when it never did.
    QPointer<LoginWebEngineView> openLoginView(CustomWebPage* page, const QString& pathAndQuery,
                                               const QString& userName = QString())
    {
        // The load reports its end through the event loop, so starting to listen after this call
        // misses nothing.
        page->openLoginWidget(siteUrl(pathAndQuery), userName);
        QPointer<LoginWebEngineView> view = page->loginView();
        if (!view || !waitForViewLoad(view))
            return nullptr;
        return view;
    }

    // Opens a window from the page as a user does: a click on the page whose
    // handler calls window.open with the address.
    static void clickToOpen(QWebEnginePage* page, const QUrl& address, const QString& windowName = "_blank")
    {
        // Puts one transparent button over the whole page, so a click anywhere hits it. The
        // address and name are kept in variables and the button is reused by later calls on the
        // same page. The click counter goes back to 0 each time, so the wait below sees this
        // call's click and not an earlier one. The closing true gives the script a plain result.
        RecordingPage::evaluate(page, QStringLiteral("window.__next = %1; window.__name = %2; window.__clicks = 0;"
                                                     "if (!document.getElementById('opener')) {"
                                                     " var b = document.createElement('button'); b.id = 'opener';"
                                                     " b.style.cssText = 'position:fixed;left:0;top:0;width:100%;"
                                                     "height:100%;z-index:2147483647;opacity:0';"
                                                     " b.onclick = function () { ++window.__clicks; window.open(window.__next, window.__name); };"
                                                     " document.body.appendChild(b); }"
                                                     " true")
                                          .arg(PageScript::text(address.toString()), PageScript::text(windowName)));
        // The click may have to be repeated until the page has counted one. A miss is recorded as
        // a failure without leaving the test.
        if (!clickUntil(page, [page] { return RecordingPage::evaluate(page, "window.__clicks").toInt() > 0; }))
            ADD_FAILURE() << "the page never saw the click";
    }
    void clickToOpen(QWebEnginePage* page, const QString& pathAndQuery) { clickToOpen(page, siteUrl(pathAndQuery)); }

    // The success of each page load reported with the launcher page's address.
    QList<bool> launcherPageLoads(const std::vector<EventQueueEntry>& events) const
    {
        // Keeps the order of the events, so {true, true} stands for two successful loads and
        // {false} for a single failed one.
        QList<bool> loads;
        for (const auto& load : eventsOf<vyr_launcher::WebPageLoaded>(events))
            if (QString::fromStdString(load.finish_url()) == m_site->pageUrl().toString())
                loads.append(load.success());
        return loads;
    }
};

// Checks the view's place in the layout, then the filled form, then a reload. The filling must
// happen on the first load only, since a user who reloads the page may want to type another name.
TEST_F(LoginTest, TheLoginViewLiesInTheHostsMiddleCellAndFillsTheUserNameOnceOnly)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    // Drops the events of start-up, so the ones counted later come from the login alone.
    takeEvents();
    // Pasted into a script without proper quoting, this name would end the string and set
    // window.__pwned. The form must show it letter for letter, and the variable must stay
    // undefined.
    const QString userName = QStringLiteral("Runner \"one\" '); window.__pwned = 1; ('");

    QPointer<LoginWebEngineView> view = openLoginView(page, "/login", userName);
    ASSERT_TRUE(view);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "setIsLoginWindowOpen"));

    auto* grid = qobject_cast<QGridLayout*>(gui->layout());
    ASSERT_NE(grid, nullptr);
    const int index = grid->indexOf(view);
    ASSERT_GE(index, 0);
    int row = -1, column = -1, rowSpan = -1, columnSpan = -1;
    grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    EXPECT_EQ(QList<int>({row, column, rowSpan, columnSpan}), QList<int>({1, 1, 1, 1}));
    // The outer rows keep 90 pixels above and 40 below the login view clear.
    EXPECT_EQ(grid->rowMinimumHeight(0), 90);
    EXPECT_EQ(grid->rowMinimumHeight(2), 40);
    EXPECT_EQ(grid->columnMinimumWidth(1), 500);
    EXPECT_TRUE(view->isVisible());

    QWebEnginePage* loginPage = view->page();
    EXPECT_EQ(RecordingPage::evaluate(loginPage, "document.getElementById('UserName').value").toString(), userName);
    // With the name already filled in, typing goes on in the password field.
    EXPECT_EQ(RecordingPage::evaluate(loginPage, "document.activeElement.id").toString(), "Password");
    EXPECT_EQ(RecordingPage::evaluate(loginPage, "typeof window.__pwned").toString(), "undefined");
    // Compares the whole list, so a second announcement would fail as well.
    EXPECT_EQ(RecordingPage::argumentsOf(page, "setIsLoginWindowOpen"), QList<QJsonArray>{jsonArray("[true]")});

    // The name was used up: a reload of the same view leaves the field alone.
    loginPage->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(waitForViewLoad(view));
    // The reloaded document starts its own counter at 0, so this covers the second load and not
    // the first, which did fill the field.
    EXPECT_EQ(RecordingPage::evaluate(loginPage, "window.__fills").toInt(), 0);

    // Taking the events empties the queue, so they are taken once and kept for both checks below.
    const auto events = takeEvents();
    const auto flows = eventsOf<vyr_launcher::LoginFlowStarted>(events);
    ASSERT_EQ(flows.size(), 1);
    EXPECT_EQ(flows.at(0).display_method(), vyr_launcher::LoginFlowStarted::EMBEDDED_WIDGET);
    // Each load of the login view is reported with the launcher page's
    // addresses too (besides the login page's own report).
    EXPECT_EQ(launcherPageLoads(events), QList<bool>({true, true}));
}

// Replacing an address that is still loading must look like one login: the same view, a single
// LoginFlowStarted and no error notice for the load that was cut short.
TEST_F(LoginTest, AFurtherLoginAddressGoesIntoTheOpenViewAsTheSameLoginFlow)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    takeEvents();

    // The second address follows at once, while the first still loads.
    page->openLoginWidget(siteUrl("/login?first"), QString());
    QPointer<LoginWebEngineView> view = page->loginView();
    // Listens from before the second address, so it may also collect a failed end of the
    // interrupted first load.
    QSignalSpy loads(view.data(), &QWebEngineView::loadFinished);
    page->openLoginWidget(siteUrl("/login?second"), "Runner");
    EXPECT_EQ(page->loginView(), view);
    // Looks for a success anywhere in the list, because an interrupted load can report false
    // first.
    ASSERT_TRUE(waitForCondition([&] { return loads.contains(QVariantList{true}); }));
    ASSERT_FALSE(view.isNull());
    EXPECT_EQ(page->loginView(), view);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "setIsLoginWindowOpen"));
    EXPECT_FALSE(RecordingPage::callNames(page).contains("showError"));

    EXPECT_EQ(view->url(), siteUrl("/login?second"));
    // Only the second call carried a name, so the form shows that the later call's name is the one
    // used.
    EXPECT_EQ(RecordingPage::evaluate(view->page(), "document.getElementById('UserName').value").toString(), "Runner");
    EXPECT_EQ(eventsOf<vyr_launcher::LoginFlowStarted>(takeEvents()).size(), 1);
}

// A login page that fails to load has to take its view away, tell the user and count as one
// cancelled login.
TEST_F(LoginTest, ALoginPageThatCannotLoadClosesTheViewAsACancelledLoginWithANotice)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    takeEvents();

    // Nothing listens on an unused port, so the load fails without any outside network.
    page->openLoginWidget(QUrl(QStringLiteral("https://127.0.0.1:%1/login").arg(HttpsTestServer::unusedPort())),
                          "Runner");
    QPointer<LoginWebEngineView> view = page->loginView();
    // This wait is satisfied by the failed load as well.
    ASSERT_TRUE(waitForViewLoad(view));
    ASSERT_TRUE(RecordingPage::waitForCall(page, "showError"));
    EXPECT_TRUE(waitForCondition([&] { return view.isNull(); }));
    EXPECT_EQ(page->loginView(), nullptr);

    // The whole sequence is compared, so an extra or reordered call fails. The first
    // setIsLoginWindowOpen already carries false: the load failed before the login could be
    // announced as open.
    EXPECT_EQ(RecordingPage::callNames(page), QStringList({"setIsLoginWindowOpen", "showError", "setIsLoginWindowOpen"}));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "setIsLoginWindowOpen").value(0), jsonArray("[false]"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "showError").value(0),
              jsonArray(R"(["Login failure", "Could not open login window. Check internet connection and try again.", 10])"));

    const auto events = takeEvents();
    const auto notices = eventsOf<vyr_launcher::NotificationDisplayed>(events);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).notification_code(), 8);
    EXPECT_EQ(eventsOf<vyr_launcher::LoginCancelled>(events).size(), 1);
    EXPECT_EQ(launcherPageLoads(events), QList<bool>({false}));
}

// Follows the full path: the form goes to /authorize, the redirect leads to /launcher with code
// and state, and that page's console message tells the launcher that the login has ended.
TEST_F(LoginTest, AFormLoginRedirectedWithCodeAndStateEndsInTheLauncherPageAndClosesTheView)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    LogCapture log;
    takeEvents();

    QPointer<LoginWebEngineView> view = openLoginView(page, "/login", "Runner");
    ASSERT_TRUE(view);
    RecordingPage::evaluate(view->page(), "document.getElementById('Password').value = 'secret';"
                                          "document.getElementById('login').submit(); true");

    ASSERT_TRUE(RecordingPage::waitForCall(page, "ssoCode"));
    // The values come decoded from the address. The end page's own message holds "not read" as its
    // code, which must not turn up here.
    EXPECT_EQ(RecordingPage::argumentsOf(page, "ssoCode").value(0), (QJsonArray{redirectCode, redirectState}));
    EXPECT_TRUE(waitForCondition([&] { return view.isNull(); }));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "setIsLoginWindowOpen").last(), jsonArray("[false]"));
    EXPECT_EQ(eventsOf<vyr_launcher::LoginCancelled>(takeEvents()).size(), 0);
    EXPECT_FALSE(log.joined().contains(redirectCode)) << "the login code reached the log";
    // The start of the code has no character that needs encoding, so this also finds the encoded
    // form c0de%2B, which the check above would miss.
    EXPECT_FALSE(log.joined().contains("c0de")) << "the login code reached the log";
}

// Feeds raw query strings to the signal that delivers callbacks and checks which of them become an
// ssoCode call, with which arguments, and that no value reaches the log.
TEST_F(LoginTest, UrlSchemeCallbacksReachThePageOnlyWithCodeAndState)
{
    struct Case {
        const char* query;
        const char* expected; // the ssoCode arguments; null for no call
    };
    // An empty code counts as a missing one. The third argument appears only if remember is given:
    // "True" becomes true and "yes" becomes false. The fourth row decodes to quotes, a backslash
    // and a closing script tag, which must arrive as plain text.
    const Case cases[] = {
        {"code=kq1code&state=kq1state", R"(["kq1code", "kq1state"])"},
        {"code=kq2code&state=kq2state&remember=True", R"(["kq2code", "kq2state", true])"},
        {"code=kq3code&state=kq3state&remember=yes", R"(["kq3code", "kq3state", false])"},
        {"code=kq4code%22%5C%60%27%3C%2Fscript%3E&state=%26%3D%25", R"(["kq4code\"\\`'</script>", "&=%"])"},
        {"code=kq5code", nullptr},
        {"state=kq6state", nullptr},
        {"code=&state=kq7state", nullptr},
        {"", nullptr},
    };
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    LogCapture log;

    // Each callback while a login the launcher started is open.
    QList<QJsonArray> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // A complete callback closes the view, so the next row needs a new one. An incomplete one
        // leaves its view open for the row that follows.
        if (!page->loginView()) {
            ASSERT_TRUE(openLoginView(page, "/login"));
        }
        emit gui->ssoCodeReceived(QString::fromLatin1(c.query));
        if (c.expected)
            expected.append(jsonArray(c.expected));
        // Read directly after the signal, so the page must let go of its view at once and not when
        // the view is finally deleted.
        EXPECT_EQ(page->loginView() == nullptr, c.expected != nullptr) << "the view closes with a login's end only";
    }
    // With no login open, a complete callback that any web site could have
    // sent the desktop ends nothing.
    if (QPointer<LoginWebEngineView> view = page->loginView()) {
        // The last rows end no login, so their view is still open here and would make the next
        // callback a valid one.
        page->closeLoginWindow(true);
        ASSERT_TRUE(waitForCondition([&] { return view.isNull(); }));
    }
    emit gui->ssoCodeReceived(QStringLiteral("code=kq8code&state=kq8state"));
    // A marker call after the last callback: nothing else is on its way.
    page->showErrorMessage("done", "", 0);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "showError"));
    // Four of the eight rows are complete, so four calls are expected, in the order of the table.
    // The kq8 callback must add none.
    EXPECT_EQ(RecordingPage::argumentsOf(page, "ssoCode"), expected);
    // Logged once, for the callback sent after the view was closed; the incomplete ones had a
    // login open.
    EXPECT_EQ(log.count("no login the launcher started is open"), 1);
    // Each row with a value has its own prefix, so the failure message tells which callback
    // leaked.
    for (const char* secret : {"kq1", "kq2", "kq3", "kq4", "kq5", "kq6", "kq7", "kq8", "</script>"})
        EXPECT_FALSE(log.joined().contains(QLatin1String(secret))) << secret << " reached the log";
}

// A login that ended well must not be counted as cancelled, even if the user closes the view in
// the moment before it is deleted.
TEST_F(LoginTest, AUrlSchemeCallbackClosesTheLoginViewWithoutCancellingTheLogin)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    QPointer<LoginWebEngineView> view = openLoginView(page, "/login");
    ASSERT_TRUE(view);
    takeEvents();

    emit gui->ssoCodeReceived("code=abc&state=xyz");
    // The view still exists at this point: the page has given it up, but its deletion comes later
    // through the event loop.
    EXPECT_TRUE(view->isClosingSuppressed());
    EXPECT_EQ(page->loginView(), nullptr);
    // Closed by hand on its way out, it still counts as no cancellation.
    view->close();
    EXPECT_TRUE(waitForCondition([&] { return view.isNull(); }));

    ASSERT_TRUE(RecordingPage::waitForCall(page, "ssoCode"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "ssoCode").value(0), jsonArray(R"(["abc", "xyz"])"));
    EXPECT_EQ(eventsOf<vyr_launcher::LoginCancelled>(takeEvents()).size(), 0);
}

// The path alone decides and the host plays no part. Case is ignored and escapes are decoded, so
// /%4Cauncher matches because %4C is L. The query does not count, but a trailing slash makes it
// another path.
TEST_F(LoginTest, ClosingALoginViewIsACancellationUnlessItShowsTheLauncherPath)
{
    const std::pair<const char*, bool> cases[] = {
        {"https://id.example/launcher", true},
        {"https://id.example/Launcher?code=1", true},
        {"https://id.example/%4Cauncher", true},
        {"https://id.example/launcher/", false},
        {"https://id.example/login", false},
        {"about:blank", false},
    };
    for (const auto& [address, launcherPath] : cases)
        EXPECT_EQ(LoginWebEngineView::isLauncherPath(QUrl(address)), launcherPath) << address;
}

// Follows pop-ups through their life: opened from the page, opened from another pop-up, closed by
// the user, closed by their own script, and destroyed with the launcher page.
TEST_F(LoginTest, PagesOpenedAsNewWindowsBecomePopupLoginWindowsOfTheLauncherPage)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    takeEvents();

    clickToOpen(page, "/login");
    ASSERT_TRUE(waitForCondition([&] { return page->popupViews().size() == 1; }));
    QPointer<LoginWebEngineView> popup = page->popupViews().at(0);
    EXPECT_TRUE(popup->isWindow());
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->size(), QSize(582, 650));
    EXPECT_FALSE(popup->acceptDrops());
    QPointer<CustomWebPage> popupPage = qobject_cast<CustomWebPage*>(popup->page());
    ASSERT_NE(popupPage, nullptr);
    // The owner link leads from the pop-up's page back to the launcher page, which keeps the list
    // of windows.
    EXPECT_EQ(popupPage->owner(), page);
    const auto flows = eventsOf<vyr_launcher::LoginFlowStarted>(takeEvents());
    ASSERT_EQ(flows.size(), 1);
    EXPECT_EQ(flows.at(0).display_method(), vyr_launcher::LoginFlowStarted::POPUP_WINDOW);
    // A launcher page in it: the window carries the launcher's title.
    ASSERT_TRUE(waitForViewLoad(popup));
    // The page comes from the launcher's own site; a foreign page gets its host as the title
    // instead.
    EXPECT_EQ(popup->windowTitle(), Settings::instance()->getLauncherTitle());

    // A window the pop-up opens belongs to the launcher page too.
    clickToOpen(popupPage, "/login?nested");
    ASSERT_TRUE(waitForCondition([&] { return page->popupViews().size() == 2; }));
    QPointer<LoginWebEngineView> nested = page->popupViews().at(1);
    auto* nestedPage = qobject_cast<CustomWebPage*>(nested->page());
    EXPECT_EQ(nestedPage->owner(), page);
    // The list is flat: a nested window is entered with the launcher page and not with the pop-up
    // that opened it.
    EXPECT_TRUE(popupPage->popupViews().isEmpty());

    // The user closes the first window: one cancelled login, and the window
    // is forgotten with its page.
    popup->close();
    // Taken straight after close(), so the cancellation must be logged by the closing itself and
    // not by the later deletion.
    EXPECT_EQ(eventsOf<vyr_launcher::LoginCancelled>(takeEvents()).size(), 1);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "sendLoginCancelledToAnalytics"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "sendLoginCancelledToAnalytics").size(), 1);
    EXPECT_TRUE(waitForCondition([&] { return popup.isNull() && popupPage.isNull(); }));
    // The nested window stays open although the window that opened it is gone.
    EXPECT_EQ(page->popupViews(), QList<LoginWebEngineView*>{nested.data()});

    // A page that closes its own window takes it out of the list.
    nested->page()->load(siteUrl("/closing"));
    EXPECT_TRUE(waitForCondition([&] { return nested.isNull(); }));
    EXPECT_TRUE(page->popupViews().isEmpty());
    // A window that its own script closes is not a cancelled login, unlike the one the user closed
    // above.
    EXPECT_EQ(eventsOf<vyr_launcher::LoginCancelled>(takeEvents()).size(), 0);

    // The launcher page takes its windows with it.
    clickToOpen(page, "/login?last");
    ASSERT_TRUE(waitForCondition([&] { return page->popupViews().size() == 1; }));
    QPointer<LoginWebEngineView> last = page->popupViews().at(0);
    // Destroys the main window and with it the launcher page; the pop-up must not outlive them as
    // a window without an owner.
    m_window.reset();
    EXPECT_TRUE(waitForCondition([&] { return last.isNull(); }));
}

// Covers the three limits in turn: no window without a click, at most maxOpenPopups at once, and
// no launcher title for a page of another site.
TEST_F(LoginTest, ScriptOpenedWindowsNeedAClickAreFewAtOnceAndNeverPassForTheLauncher)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    // window.open returns null when it is refused, so the final message tells how many of the ten
    // attempts got through.
    m_site->server().serve("/opener", LauncherTestSite::html(R"(<!DOCTYPE html><html><body><script>
        var opened = 0;
        for (var i = 0; i < 10; ++i)
          if (window.open("/login?" + i))
            ++opened;
        console.info("the frame opened " + opened);
        </script></body></html>)"));
    LogCapture log;

    // A frame of another site, without a click: nothing opens.
    RecordingPage::evaluate(page, QStringLiteral("var frame = document.createElement('iframe'); frame.src = %1;"
                                                 " document.body.appendChild(frame); true")
                                      .arg(PageScript::text(foreignUrl("/opener").toString())));
    // Waits for the message whatever number it holds, so a wrong count fails on the next line
    // instead of by running out of time.
    ASSERT_TRUE(waitForCondition([&] { return log.joined().contains("the frame opened"); }));
    EXPECT_TRUE(log.joined().contains("the frame opened 0"));
    // Nor does the launcher page's own script without one.
    EXPECT_TRUE(RecordingPage::evaluate(page, "window.open('/login?script') === null").toBool());
    EXPECT_TRUE(page->popupViews().isEmpty());

    // Clicks open windows, a few at once at most.
    for (int i = 0; i < CustomWebPage::maxOpenPopups + 2; ++i)
        clickToOpen(page, QStringLiteral("/login?click%1").arg(i));
    // The loop clicks two times more than the limit allows, so exactly two refusals are expected
    // while the list stays full.
    ASSERT_TRUE(waitForCondition([&] { return log.count("Refusing to open a further window") == 2; }));
    EXPECT_EQ(page->popupViews().size(), CustomWebPage::maxOpenPopups);

    // A closed one makes room. A page of another site is shown under its
    // own host, never under the launcher's title.
    QPointer<LoginWebEngineView> first = page->popupViews().at(0);
    first->close();
    // The closed window has to be gone before the next click, or that click could be refused as
    // one too many.
    ASSERT_TRUE(waitForCondition([&] { return first.isNull(); }));
    clickToOpen(page, foreignUrl("/login?foreign"));
    ASSERT_TRUE(waitForCondition([&] { return page->popupViews().size() == CustomWebPage::maxOpenPopups; }));
    // New windows are added at the end of the list, so the last entry is the one just opened.
    LoginWebEngineView* foreign = page->popupViews().last();
    // The title follows once the page has loaded, hence the wait. The foreign site is served under
    // the host name localhost.
    EXPECT_TRUE(waitForCondition([&] { return foreign->windowTitle() == "localhost"; }))
        << foreign->windowTitle().toStdString();
    EXPECT_NE(foreign->windowTitle(), Settings::instance()->getLauncherTitle());
}

// The embedded view and the pop-ups use the same page class as the launcher page, so they could
// react to settings changes too. They must neither take those calls nor queue them.
TEST_F(LoginTest, LoginAndPopupPagesTakeNoPageCalls)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    QPointer<LoginWebEngineView> embedded = openLoginView(page, "/login");
    ASSERT_TRUE(embedded);
    clickToOpen(page, "/login?popup");
    ASSERT_TRUE(waitForCondition([&] { return page->popupViews().size() == 1; }));

    // Starts after both windows are open, so whatever was queued while they loaded does not count.
    LogCapture log;
    for (int i = 0; i < 20; ++i)
        emit Settings::instance()->settingsChanged();
    // Calls reach the page in order, so once this marker arrives the twenty before it have arrived
    // as well.
    page->showErrorMessage("marker", "", 0);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "showError"));
    // Twenty signals must give twenty calls on the launcher page, with none lost, merged or
    // doubled.
    EXPECT_EQ(RecordingPage::argumentsOf(page, "setSettings").size(), 20);
    EXPECT_EQ(log.count("Queueing"), 0) << "a login or pop-up page queued the launcher page's calls";
}

// Three logins are open at once: the embedded view and two pop-ups. Ending the login in one pop-up
// closes that window and the embedded view, while the other pop-up stays usable.
TEST_F(LoginTest, ALoginThatEndsInAPopupClosesThatWindowOnly)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    QPointer<LoginWebEngineView> embedded = openLoginView(page, "/login?embedded");
    ASSERT_TRUE(embedded);
    for (const char* path : {"/login?one", "/login?two"})
        clickToOpen(page, path);
    ASSERT_TRUE(waitForCondition([&] { return page->popupViews().size() == 2; }));
    QPointer<LoginWebEngineView> ending = page->popupViews().at(0);
    QPointer<LoginWebEngineView> other = page->popupViews().at(1);
    ASSERT_TRUE(waitForViewLoad(ending));
    // Drops what opening the windows logged, so the last check sees the events of the ending
    // alone.
    takeEvents();

    RecordingPage::evaluate(ending->page(), "document.getElementById('login').submit(); true");
    ASSERT_TRUE(RecordingPage::waitForCall(page, "ssoCode"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "ssoCode").value(0), (QJsonArray{redirectCode, redirectState}));
    EXPECT_TRUE(waitForCondition([&] { return ending.isNull() && embedded.isNull(); }));
    EXPECT_FALSE(other.isNull());
    // Compares the pointers themselves, so the window left over must be the one that took no part
    // in the login.
    EXPECT_EQ(page->popupViews(), QList<LoginWebEngineView*>{other.data()});
    EXPECT_EQ(eventsOf<vyr_launcher::LoginCancelled>(takeEvents()).size(), 0);
}

TEST_F(LoginTest, ALoginEndWithoutCodeOrStateInItsAddressIsIgnored)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    // The address has a code but no state, so the end page's own message must not complete the
    // login either.
    QPointer<LoginWebEngineView> view = openLoginView(page, "/launcher?code=only");
    ASSERT_TRUE(view);

    // Asks for the completion directly as well, so the result does not hang on the moment the
    // page's console message arrives.
    page->completeLoginFrom(qobject_cast<CustomWebPage*>(view->page()));
    page->showErrorMessage("done", "", 0);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "showError"));
    // The marker above was sent after the attempt, so an ssoCode call would already have been
    // recorded by now.
    EXPECT_FALSE(RecordingPage::callNames(page).contains("ssoCode"));
    EXPECT_FALSE(view.isNull()) << "the login goes on";
}

// Runs the same login through the commands that the page's own script sends, from opening to
// closing.
TEST_F(LoginTest, TheLauncherPagesCommandsOpenTheLoginViewAndCloseItAsCancelled)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    takeEvents();

    RecordingPage::sendCommand(page, {{"cmd", "openloginwidget"},
                                      {"url", siteUrl("/login").toString()},
                                      {"username", "Runner"}});
    // A command travels from the page to the launcher asynchronously, so the view does not exist
    // right after it is sent.
    ASSERT_TRUE(waitForCondition([&] { return page->loginView() != nullptr; }));
    QPointer<LoginWebEngineView> view = page->loginView();
    ASSERT_TRUE(RecordingPage::waitForCall(page, "setIsLoginWindowOpen"));
    EXPECT_EQ(RecordingPage::evaluate(view->page(), "document.getElementById('UserName').value").toString(), "Runner");

    RecordingPage::sendCommand(page, {{"cmd", "closeloginwindow"}});
    EXPECT_TRUE(waitForCondition([&] { return view.isNull(); }));
    // One call for opening and one for closing, in this order; the close must not be announced
    // twice.
    EXPECT_EQ(RecordingPage::argumentsOf(page, "setIsLoginWindowOpen"),
              QList<QJsonArray>({jsonArray("[true]"), jsonArray("[false]")}));
    const auto events = takeEvents();
    EXPECT_EQ(eventsOf<vyr_launcher::LoginFlowStarted>(events).size(), 1);
    EXPECT_EQ(eventsOf<vyr_launcher::LoginCancelled>(events).size(), 1);
}

// Uses a real second process: it is started with the link, hands it to this one and exits, after
// which the login ends here as if the callback had arrived directly.
TEST_F(LoginTest, ALoginLinkGivenToASecondLauncherEndsTheLoginInThePageWithoutItsCodeInAnyLog)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    QPointer<LoginWebEngineView> view = openLoginView(page, "/login");
    ASSERT_TRUE(view);
    takeEvents();

    // The running launcher, wired as start-up and the main window wire it.
    UrlHandOver receiver;
    ASSERT_EQ(receiver.listen(), UrlHandOver::ListenResult::Listening);
    // With gui as the context object, the connection ends when the gui is destroyed, so no late
    // link reaches a dead window.
    QObject::connect(&receiver, &UrlHandOver::urlReceived, gui, [](const QByteArray& url) { GetUrlHandler::handle(url); });
    QObject::connect(Settings::instance(), &Settings::ssoCodeReceived, gui, &WebGui::ssoCodeReceived);
    LogCapture log;

    // The desktop starts a second launcher with the link.
    QProcessEnvironment sameRuntime;
    // Both processes need the same runtime directory to find each other. The rest of the
    // environment stays unset here.
    sameRuntime.insert(QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR"));
    // The link is encoded on purpose: x7secret%2B1 has to arrive as "x7secret+1", st%20ate%26 as
    // "st ate&" and TRUE as true, whatever its case.
    LauncherRun second({QStringLiteral("zeduredur://callback?code=x7secret%2B1&state=st%20ate%26&remember=TRUE")},
                       sameRuntime);
    ASSERT_TRUE(second.waitForFinished(60000));
    // The second launcher is done once the link is handed over, so it must end normally instead of
    // opening a window of its own.
    EXPECT_EQ(second.exitCode(), 0) << second.output().toStdString();

    ASSERT_TRUE(RecordingPage::waitForCall(page, "ssoCode"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "ssoCode").value(0), jsonArray(R"(["x7secret+1", "st ate&", true])"));
    EXPECT_TRUE(waitForCondition([&] { return view.isNull(); }));
    EXPECT_EQ(eventsOf<vyr_launcher::LoginCancelled>(takeEvents()).size(), 0);
    // The prefix reads the same encoded and decoded, so one search finds both forms. It is looked
    // for in this process's log and in the second one's output and log.
    EXPECT_FALSE(log.joined().contains("x7secret"));
    EXPECT_FALSE(second.output().contains("x7secret"));
    EXPECT_FALSE(second.log().contains("x7secret"));
}


// A pop-up can reach the page that opened it through window.opener. Moving that page must not
// replace the launcher: the address goes to the system browser and the page stays as it is.
TEST_F(LoginTest, APageInAPopupCannotMoveTheLaunchersWindowElsewhere)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    // A sign-in page of another site that moves the window which opened it
    // to a page of its own.
    const QUrl fakeSignIn = foreignUrl("/v1/");
    // PageScript::text turns the address into a script string, quotes included, so %1 stands
    // without quotes in the page.
    m_site->server().serve("/mover", LauncherTestSite::html(QStringLiteral(R"(<!DOCTYPE html><html><body>
        <script>opener.location = %1;</script></body></html>)")
                                                               .arg(PageScript::text(fakeSignIn.toString()))
                                                               .toUtf8()));
    LogCapture log;

    clickToOpen(page, foreignUrl("/mover"));
    // Ends in both outcomes, with the address handed out or the page moved, so a wrong one fails
    // in the checks below and not by running out of time.
    ASSERT_TRUE(waitForCondition([&] { return !m_openedUrls.isEmpty() || page->url().host() == "localhost"; }));
    EXPECT_EQ(page->url(), m_site->pageUrl());
    EXPECT_EQ(m_openedUrls, QList<QUrl>{fakeSignIn}) << "the address went to the system browser";
    EXPECT_TRUE(log.joined().contains("to the system browser")) << log.joined().toStdString();

    // The launcher page is still there and still in command.
    RecordingPage::sendCommand(page, {{"cmd", "getprofiles"}, {"server", "kal"}});
    // An answer shows that the page kept its document and its connection to the launcher, which
    // the unchanged address alone would not prove.
    EXPECT_TRUE(RecordingPage::waitForCall(page, "profilelist"));
}

// The end address lies on the launcher's own site, so the address cannot tell a real ending from a
// forced one. What counts is who brought the window there, and each row has a foreign frame try
// another way.
TEST_F(LoginTest, AFrameOfAnotherSiteCannotEndALoginTheLauncherNeverBegan)
{
    const QUrl end = siteUrl("/launcher?code=ATTACKER-CODE&state=ATTACKER-STATE");
    const struct {
        const char* what;
        const char* onClick; // %1: the end of a login with the attacker's code
    } cases[] = {
        {"a window it opens on the end address", "window.open(%1);"},
        {"a blank window it opens and moves there", "var w = window.open(''); w.location.href = %1;"},
        {"a link of its own into a new window",
         "var a = document.createElement('a'); a.href = %1; a.target = '_blank';"
         " document.body.appendChild(a); a.click();"},
        {"the launcher's window moved there", "top.location.href = %1;"},
    };
    // Gives each row a page address of its own, so no row is served the script of an earlier one.
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WebGui* gui = showReadyWebGui();
        CustomWebPage* page = gui->page();
        LogCapture log;
        const QUrl frame = serveClickPage(QStringLiteral("/attack%1").arg(++number),
                                          QString::fromLatin1(c.onClick).arg(PageScript::text(end.toString())));
        ASSERT_TRUE(clickInFrame(page, frame));
        // The end page has spoken.
        ASSERT_TRUE(waitForCondition([&] { return log.joined().contains("handleCommand: \"ssoCode\""); }))
            << log.joined().toStdString();
        // Checked in the log, because the last row may move the launcher page itself and its
        // recorded calls would be lost with it.
        EXPECT_FALSE(log.joined().contains("ssoCode (code and state omitted from logging)"))
            << "the launcher page was handed the attacker's login";
        EXPECT_TRUE(log.joined().contains("Ignoring a login end")) << log.joined().toStdString();
        // Where the launcher page was moved, its recorded calls say nothing, so they are consulted
        // only while the page is still at its own address.
        EXPECT_TRUE(page->url() != m_site->pageUrl() || !RecordingPage::callNames(page).contains("ssoCode"));
        m_window.reset();
        // No event loop is running in the test body that would carry out pending deletions, so
        // they are forced here and the next row starts without leftovers.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A window name is something that other pages can ask for as well. The foreign frame uses the same
// name, and must not get hold of the launcher's login window by it.
TEST_F(LoginTest, ALoginWindowThatAFrameOfAnotherSiteMovesEndsNoLogin)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    // The launcher page opens its login window under a name ...
    clickToOpen(page, siteUrl("/login"), "vyrlogin");
    ASSERT_TRUE(waitForCondition([&] { return !page->popupViews().isEmpty(); }));
    QPointer<LoginWebEngineView> login = page->popupViews().at(0);
    ASSERT_TRUE(waitForViewLoad(login));
    // Starts after the login window has loaded, so an ssoCode message seen below comes from the
    // window the frame opened.
    LogCapture log;

    // ... which a frame of another site looks for by that name, to move it
    // to the end of a login with its own code. It finds none: the window it
    // opens instead is one of its own and ends no login.
    const QUrl end = siteUrl("/launcher?code=ATTACKER-CODE&state=ATTACKER-STATE");
    // If the name were found, window.open would load the address into the existing login window
    // instead of opening a new one.
    const QUrl frame = serveClickPage("/hijack", QStringLiteral("window.open(%1, 'vyrlogin');").arg(PageScript::text(end.toString())));
    ASSERT_TRUE(clickInFrame(page, frame));
    ASSERT_TRUE(waitForCondition([&] { return log.joined().contains("handleCommand: \"ssoCode\""); }))
        << log.joined().toStdString();
    // The next line uses the view, so a vanished window has to stop the test here.
    ASSERT_FALSE(login.isNull());
    EXPECT_EQ(login->url().path(), "/login") << "the launcher's login window was moved";
    EXPECT_FALSE(log.joined().contains("ssoCode (code and state omitted from logging)"));
    EXPECT_FALSE(RecordingPage::callNames(page).contains("ssoCode"));
}

// A window opened on no address can be written into by the page that opened it, title included.
// The launcher shows the address as the title, so the name the page chose does not appear.
TEST_F(LoginTest, ABlankWindowIsNeverLeftWithoutATitle)
{
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    const QUrl frame = serveClickPage("/blank", "var w = window.open('');"
                                                " w.document.write('<title>Vyr Launcher</title><h1>Sign in</h1>');"
                                                " w.document.close();");
    ASSERT_TRUE(clickInFrame(page, frame));
    // A slow machine may have seen a second click before the first counted.
    ASSERT_TRUE(waitForCondition([&] { return !page->popupViews().isEmpty(); }));
    LoginWebEngineView* blank = page->popupViews().at(0);
    // Waits until the written text is there, so the title is checked after the page has set its
    // own. The document may have no body for a moment, hence the guard in the script.
    EXPECT_TRUE(waitForCondition([&] {
        return RecordingPage::evaluate(blank->page(), "document.body ? document.body.innerText : ''")
            .toString()
            .contains("Sign in");
    }));
    EXPECT_EQ(blank->windowTitle(), "about:blank");
    ASSERT_NE(blank->windowHandle(), nullptr);
    // The native window's title is what the desktop shows, so it is checked besides the widget's.
    // The handle is null until the native window exists.
    EXPECT_EQ(blank->windowHandle()->title(), "about:blank");
}

// Stands in for the desktop: records the addresses the embedded browser
// hands it for the login callback's scheme.
class DesktopSchemeRecorder : public QObject
{
    Q_OBJECT

public:
    // The handler is registered for the whole process and found by the slot's name, so take() has
    // to stay a slot. The destructor removes it, because Qt would otherwise call an object that is
    // gone.
    DesktopSchemeRecorder() { QDesktopServices::setUrlHandler("zeduredur", this, "take"); }
    ~DesktopSchemeRecorder() override { QDesktopServices::unsetUrlHandler("zeduredur"); }
    QList<QUrl> taken;

public slots:
    void take(const QUrl& url) { taken.append(url); }
};

// Tries the callback scheme first from a foreign frame, which must have no effect, and then from
// the launcher's own login view, which must end the login without a detour through the desktop.
TEST_F(LoginTest, TheLoginCallbackSchemeEndsOnlyTheLaunchersOwnLoginAndNeverGoesToTheDesktop)
{
    DesktopSchemeRecorder desktop;
    const QString attackerCallback = "zeduredur://callback?code=ATTACKER-CODE&state=ATTACKER-STATE";

    // A frame of another site in the launcher page, with a click, for itself
    // and for the launcher's window.
    for (const char* onClick : {"location.href = %1;", "top.location.href = %1;"}) {
        SCOPED_TRACE(onClick);
        WebGui* gui = showReadyWebGui();
        CustomWebPage* page = gui->page();
        LogCapture log;
        // The hash of the script gives each of the two pages its own address.
        const QUrl frame = serveClickPage(QStringLiteral("/scheme%1").arg(qHash(QByteArray(onClick))),
                                          QString::fromLatin1(onClick).arg(PageScript::text(attackerCallback)));
        ASSERT_TRUE(clickInFrame(page, frame));
        // Returns as soon as either the desktop received the address or the log mentions it.
        EXPECT_TRUE(waitForCondition([&] { return !desktop.taken.isEmpty() || log.joined().contains("callback"); }));
        // There is no signal for something that does not happen, so a late hand-over gets half a
        // second to show up.
        QTest::qWait(500);
        EXPECT_TRUE(desktop.taken.isEmpty()) << desktop.taken.value(0).toString().toStdString();
        EXPECT_FALSE(log.joined().contains("ssoCode (code and state omitted from logging)"));
        EXPECT_EQ(page->url(), m_site->pageUrl()) << page->url().toString().toStdString();
        m_window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Keeps an address recorded in this pass from failing the next one as well.
        desktop.taken.clear();
    }

    // The launcher's own login view reaching the callback ends the login in
    // the launcher page directly.
    WebGui* gui = showReadyWebGui();
    CustomWebPage* page = gui->page();
    QPointer<LoginWebEngineView> view = openLoginView(page, "/login");
    ASSERT_TRUE(view);
    // Covers the login page with one button that moves the page to the given callback, and clicks
    // until done() holds. A later call reuses the button, replacing the address and setting the
    // counter back to 0.
    const auto clickThrough = [&](const QString& callback, const std::function<bool()>& done) {
        RecordingPage::evaluate(view->page(), QStringLiteral("window.__callback = %1; window.__clicks = 0;"
                                                             " if (!document.getElementById('go')) {"
                                                             "  var b = document.createElement('button'); b.id = 'go';"
                                                             "  b.style.cssText = 'position:fixed;left:0;top:0;"
                                                             "width:100%;height:100%;z-index:2147483647';"
                                                             "  b.onclick = function () { ++window.__clicks;"
                                                             "   location.href = window.__callback; };"
                                                             "  document.body.appendChild(b); } true")
                                                  .arg(PageScript::text(callback)));
        return clickUntil(view->page(), done);
    };
    // A callback without its state ends nothing, and the login goes on.
    QSignalSpy viewLoads(view.data(), &QWebEngineView::loadFinished);
    // Stops at the first counted click, because a refused callback leaves no other trace to wait
    // for.
    ASSERT_TRUE(clickThrough("zeduredur://callback?code=half-code", [&] {
        return RecordingPage::evaluate(view->page(), "window.__clicks").toInt() > 0;
    }));
    // The browser reports the refused address as a failed load.
    waitForCondition([&] { return !viewLoads.isEmpty(); }, 5000);
    page->showErrorMessage("marker", "", 0);
    ASSERT_TRUE(RecordingPage::waitForCall(page, "showError"));
    // The marker must be the only notice. A "Login failure" beside it would mean the refused
    // address was handled like the unreachable page in the earlier test.
    EXPECT_EQ(RecordingPage::argumentsOf(page, "showError"), QList<QJsonArray>{jsonArray(R"(["marker", "", 0])")})
        << "the refused address was taken for a login page that failed to load";
    EXPECT_FALSE(view.isNull());
    EXPECT_FALSE(RecordingPage::callNames(page).contains("ssoCode"));

    // Accepts either outcome as the end of the clicking, so a login that went to the desktop fails
    // on the next line with its own message.
    ASSERT_TRUE(clickThrough("zeduredur://callback?code=good-code&state=good-state", [&] {
        return !desktop.taken.isEmpty() || RecordingPage::callNames(page).contains("ssoCode");
    }));
    EXPECT_TRUE(desktop.taken.isEmpty()) << "the login went round by the desktop";
    ASSERT_TRUE(RecordingPage::waitForCall(page, "ssoCode"));
    EXPECT_EQ(RecordingPage::argumentsOf(page, "ssoCode").value(0), jsonArray(R"(["good-code", "good-state"])"));
    EXPECT_TRUE(waitForCondition([&] { return view.isNull(); }));
    // Looked at again after the view is gone, in case the address was passed on while it was
    // closing.
    EXPECT_TRUE(desktop.taken.isEmpty());
}

#include "loginwindows_test.moc"
