/*
 * Rebuilds a window's whole content from its server source, menu and message. setMenu, setMessage
 * and the server list's change signal all end in setupLayout, which empties the existing layout
 * and fills it again, so a pointer to a row must not be kept across such a call. The window
 * geometry is read from Config on construction and written back on close.
 */
#include "simplegui.h"

#include "config.h"
#include "helpers.h"
#include "serverline.h"
#include "servermanager.h"
#include "servers.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>
#include <QtDebug>

#include <utility>

SimpleGui::SimpleGui(QWidget* parent) : SimpleGui(ServerSource(), parent) {}

SimpleGui::SimpleGui(ServerSource source, QWidget* parent)
    : QWidget(parent)
    , m_source(std::move(source))
{
    const QByteArray geometry = Config::instance()->getServerListWindowGeometry();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
    setWindowTitle(tr("Server list - Vyr Launcher"));
    setupLayout();
    connect(Servers::instance(), &Servers::serverListChanged, this, &SimpleGui::onServerListChanged);
    qInfo() << "SimpleGui opened";
    fixShadow(this);
}

void SimpleGui::setMenu(QMenu* menu)
{
    m_menu = menu;
    setupLayout();
}

void SimpleGui::setMessage(const QString& message)
{
    m_message = message;
    setupLayout();
}

void SimpleGui::setupLayout()
{
    auto* rows = qobject_cast<QVBoxLayout*>(layout());
    if (rows)
        clearLayout(rows);
    else
        rows = new QVBoxLayout(this);

    // A destroyed menu turns this pointer null, and the next rebuild leaves the bar out.
    if (m_menu) {
        // The main window's own bar shows the same menu as "View": this bar
        // gets a "File" menu of its own holding the same entries.
        auto* bar = new QMenuBar(this);
        QMenu* file = bar->addMenu(tr("File"));
        // The actions are shared, not copied or owned: an entry added to m_menu later shows here
        // only after another setupLayout.
        file->addActions(m_menu->actions());
        rows->addWidget(bar);
    }
    for (const QString& key : serverList()) {
        if (ServerManager* manager = server(key))
            rows->addWidget(new ServerLine(manager));
    }
    rows->addStretch(1);
    if (!m_message.isEmpty())
        rows->addWidget(new QLabel(m_message));
}

QStringList SimpleGui::serverList() const
{
    return m_source.serverList ? m_source.serverList() : Servers::instance()->getServerList();
}

ServerManager* SimpleGui::server(const QString& key) const
{
    // Each function falls back on its own, so a source that sets only one of the two is mixed with
    // the launcher's list.
    return m_source.server ? m_source.server(key) : Servers::instance()->getServer(key);
}

void SimpleGui::clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QLayout* nested = item->layout())
            clearLayout(nested);
        // Deleting a layout item leaves its widget alive, so the widget goes first, while the item
        // can still name it; for a stretch this is null and nothing happens.
        delete item->widget();
        delete item;
    }
}

void SimpleGui::onServerListChanged()
{
    qDebug() << "onServerListChanged";
    setupLayout();
}

void SimpleGui::closeEvent(QCloseEvent* event)
{
    Config::instance()->setServerListWindowGeometry(saveGeometry());
    qInfo() << "SimpleGui closed";
    event->accept();
}
