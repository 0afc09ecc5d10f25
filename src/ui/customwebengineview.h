#pragma once

#include <QWebEngineView>

class QContextMenuEvent;

// The browser view of the web interface: no context menu and no drops, so
// the page behaves like part of the application rather than a browser.
class CustomWebEngineView : public QWebEngineView
{
    Q_OBJECT

public:
    explicit CustomWebEngineView(QWidget* parent);
    ~CustomWebEngineView() override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

// Once per installation, removes what the test launcher web site kept in the
// default browser profile's local storage.
void clearLocalStorageForTestServers();
