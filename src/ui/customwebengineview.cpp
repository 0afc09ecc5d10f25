/*
 * Shows web content in a view that passes context menu events on and takes no drops, and deletes
 * one site's local storage file while being constructed.
 */
#include "customwebengineview.h"

#include "config.h"
#include "productsettings.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QWebEngineProfile>
#include <QtDebug>

CustomWebEngineView::CustomWebEngineView(QWidget* parent) : QWebEngineView(parent)
{
    // Every view constructed makes this call; the flag in Config turns repeats into an early
    // return.
    clearLocalStorageForTestServers();
    setAcceptDrops(false);
}

CustomWebEngineView::~CustomWebEngineView() = default;

void CustomWebEngineView::contextMenuEvent(QContextMenuEvent* event)
{
    event->ignore();
}

void clearLocalStorageForTestServers()
{
    Config* config = Config::instance();
    if (config->hasClearedLocalStorageAfterSsoFailure())
        return;
    qDebug() << "Clearing local storage for test servers";
    const QString file = QWebEngineProfile::defaultProfile()->persistentStoragePath()
        + QStringLiteral("/Local Storage/https_%1_0.localstorage").arg(ProductSettings::instance().testLauncherSiteHost());
    if (QFile::remove(file))
        qDebug() << "Deleted local storage";
    // The journal sits beside the storage file under a suffixed name, so it is removed separately,
    // whether or not the first removal succeeded.
    if (QFile::remove(file + QStringLiteral("-journal")))
        qDebug() << "Deleted local storage journal";
    // Tried once only: a file that cannot be removed now will not be later.
    config->setHasClearedLocalStorageAfterSsoFailure();
}
