#pragma once

#include "customwebpage.h"
#include "foldedlog.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class CustomWebEngineView;
class QCloseEvent;
class Task;

// The web interface of the main window: finds out which version of the
// launcher web interface to show, loads its page into the browser view and,
// while no page can be shown, shows the built-in error page and keeps trying
// by itself. Main thread only.
class WebGui : public QWidget
{
    Q_OBJECT

public:
    // Runs `then` after the given milliseconds on the main thread, unless the
    // widget is gone by then.
    using Wait = std::function<void(int milliseconds, std::function<void()> then)>;

    // What the host reads from its surroundings. Empty members take the
    // launcher's own; tests hand in theirs.
    struct Environment {
        std::function<bool()> isOnline;
        Wait wait;
        CustomWebPage::Environment page;
    };

    static constexpr int loadTimeoutMs = 3000;
    static constexpr int retryAfterFailureMs = 1000;
    static constexpr int retryAfterMissingVersionMs = 3000;
    static constexpr int reloadWithoutCacheMs = 3000;
    // Retries after failures double up to this; a loaded page starts again.
    static constexpr int longestRetryMs = 60000;

    explicit WebGui(QWidget* parent = nullptr, Environment environment = {});
    ~WebGui() override;

    QPointer<CustomWebPage> page() const { return m_page; }
    void reload();
    // The status line of the page (an update progress without a server).
    void setStatusMessage(const QString& message);
    void showErrorMessage(const QString& title, const QString& message, int timeout);
    void loadErrorPage(const QString& title, const QString& content, int code);
    void checkGuiVersion();
    bool useStaticUiVersion();

    // The launcher page of one web-interface version with the query and the
    // fragment the command line and the store client ask for.
    QUrl launcherPageUrl(const QString& version) const;
    // The web-interface version document's member for the launcher's channel.
    static QString channelKey();

signals:
    void loadFinished(bool ok);
    void ssoCodeReceived(QString message);
    void launcherVersionCheckFinished(bool updateFound, bool requiredUpdate);

public slots:
    void onVersionInfoDownloadFinished(Task* task);
    void onLoadFinished(bool ok);
    void onLoadTimeout();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void addEditShortcuts();
    void useStoreProfileFolders();
    void loadLauncherPage(const QString& version);
    void loadLauncherPageBypassingCache();
    void onLauncherPageFailed();
    void fillErrorPage();
    QString versionErrorText(const QString& codeName) const;
    bool isOnline() const;
    void wait(int milliseconds, std::function<void()> then);
    // Waits before the next version check: the base wait doubled for each
    // failure since the launcher page last loaded, at most longestRetryMs.
    void retryLater(int baseMs);

    CustomWebEngineView* m_view = nullptr;
    QPointer<CustomWebPage> m_page;
    int m_versionState = 0;
    bool m_loadFinishedEmitted = false;
    bool m_errorPageShown = false;
    // The error page was requested and has not finished loading: asking for
    // it again would restart the load, and on a slow first start of the
    // browser the retries would keep it from ever finishing.
    bool m_errorPageLoading = false;
    QString m_errorTitle;
    QString m_errorContent;
    bool m_reloadedWithoutCache = false;
    QUrl m_launcherPageAddress;
    int m_failuresInARow = 0;
    FoldedLog m_retryLog;

    Environment m_environment;
};
