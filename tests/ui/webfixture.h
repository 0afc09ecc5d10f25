#pragma once

#include "customwebpage.h"
#include "eventqueueentry.h"
#include "launchertestsite.h"
#include "webgui.h"

#include <QJsonArray>
#include <QMap>
#include <QVariant>
#include <QList>
#include <QUrl>
#include <QString>
#include <QStringList>
#include <QWebEngineView>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

// A bare bridge page outside any web interface host, with a view so it
// renders.
struct StandalonePage {
    explicit StandalonePage(CustomWebPage::Environment environment = {});
    // Loads the address and waits for the end of the load; true when it loaded.
    bool load(const QUrl& url);

    QWebEngineView view;
    CustomWebPage* page = nullptr;
};

// A launcher run for the web interface's tests: fresh settings, command line
// and stored credentials, the built-in server list, events captured instead
// of sent, and a local launcher site. The web interface is hosted in a bare
// window as the main window would host it.
class WebFixture : public ::testing::Test
{
public:
    // Events queued by the recorder since the last take.
    static std::vector<EventQueueEntry> takeEvents();
    template<typename Message>
    static QList<Message> eventsOf(const std::vector<EventQueueEntry>& events)
    {
        QList<Message> found;
        for (const EventQueueEntry& entry : events)
            if (const auto* message = dynamic_cast<const Message*>(entry.message.get()))
                found.append(*message);
        return found;
    }

protected:
    void SetUp() override;
    void TearDown() override;

    // The command line of the run (program name first is added).
    static void useCommandLine(const QStringList& arguments);
    // Settings written before Config reads them, as an earlier run left them.
    static void useStoredSettings(const QMap<QString, QVariant>& values);

    // Waits handed to WebGui run only when the test says so.
    struct PendingWait {
        int milliseconds;
        std::function<void()> then;
    };
    WebGui::Environment scriptedEnvironment();
    // Runs (and forgets) the pending waits of that length; returns how many ran.
    int runWaits(int milliseconds);

    // A WebGui in a shown bare window; the window owns it.
    WebGui* showWebGui(WebGui::Environment environment);
    // A WebGui whose launcher page has loaded, reported ready and run its
    // page-ready sequence; the recorded calls so far are cleared unless told
    // otherwise.
    WebGui* showReadyWebGui(WebGui::Environment environment = {}, bool clearCalls = true);
    static bool waitForLoad(CustomWebPage* page, int count = 1);
    // Sends "javascriptReady" from the page and waits for the end of the
    // page-ready sequence.
    static bool reportReady(CustomWebPage* page);

    // The test site's address on a host that is not the launcher's.
    QUrl foreignUrl(const QString& pathAndQuery) const;
    // Serves on the test site a page that a button covers whole; a click on
    // it runs onClick (a script) and tells the parent window. The address
    // returned is on the host that is not the launcher's.
    QUrl serveClickPage(const QString& path, const QString& onClick);
    // Lays a frame of that address over the whole page and clicks into it as
    // a user does, until the frame has seen one click.
    static bool clickInFrame(QWebEnginePage* page, const QUrl& frame);
    // Clicks near the page's top left corner until done() holds; a view that
    // has not drawn yet takes no input, so one click may not be enough.
    static bool clickUntil(QWebEnginePage* page, const std::function<bool()>& done);

    std::unique_ptr<LauncherTestSite> m_site;
    // Addresses handed to the desktop, in order; no browser or file manager
    // starts in a test. The desktop takes them while m_desktopOpens is set.
    QList<QUrl> m_openedUrls;
    bool m_desktopOpens = true;
    std::unique_ptr<QWidget> m_window;
    QList<PendingWait> m_waits;
    bool m_online = true;

private:
    QString m_profileCachePath;
    QString m_profileStoragePath;
};
