#pragma once

#include <QWebEngineView>

class QCloseEvent;

// A window that shows the identity provider's login pages: the login view
// laid over the launcher page, or a pop-up window a page opened. Closing it
// before the login reached the launcher's own page is a cancelled login.
class LoginWebEngineView : public QWebEngineView
{
    Q_OBJECT

public:
    LoginWebEngineView();

    // From now on closing the view is no cancellation: the login has ended
    // elsewhere.
    void suppressClosingSignal();
    bool isClosingSuppressed() const { return m_closingSuppressed; }

    // The page the login ends on lies at this path of the launcher site.
    static bool isLauncherPath(const QUrl& url);

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_closingSuppressed = false;
};
