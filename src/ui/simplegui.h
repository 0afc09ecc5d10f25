#pragma once

#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QCloseEvent;
class QLayout;
class ServerManager;

// The fallback server list: a plain window with one row per listed server
// (ServerLine), used when the web interface is switched off and whenever
// the user or the page asks for it. The main window creates it once and
// shows it again after it was closed; closing only hides it.
class SimpleGui : public QWidget
{
    Q_OBJECT

public:
    // Where the rows come from: the keys to list, in order, and the pipeline
    // of a key (null for none). Empty functions take the launcher's server
    // list; tests hand in servers of their own.
    struct ServerSource {
        std::function<QStringList()> serverList;
        std::function<ServerManager*(const QString& key)> server;
    };

    explicit SimpleGui(QWidget* parent = nullptr);
    explicit SimpleGui(ServerSource source, QWidget* parent = nullptr);

    // The menu shown in the window's own menu bar (not owned); null for none.
    void setMenu(QMenu* menu);
    QMenu* menu() const { return m_menu; }
    // A text shown below the rows; empty for none.
    void setMessage(const QString& message);
    QString message() const { return m_message; }

    // Builds the rows afresh from the server list.
    void setupLayout();
    // Takes every item out of the layout; nested layouts, widgets and items
    // are deleted.
    static void clearLayout(QLayout* layout);

public slots:
    void onServerListChanged();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QStringList serverList() const;
    ServerManager* server(const QString& key) const;

    QPointer<QMenu> m_menu;
    QString m_message;
    ServerSource m_source;
};
