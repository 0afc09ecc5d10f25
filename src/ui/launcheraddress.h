#pragma once

#include <QString>
#include <QUrl>

// Whether an address is one of the launcher's own: the one place that
// decides which pages, origins and addresses the bridge trusts or hands on.
class LauncherAddress
{
public:
    LauncherAddress() = delete;

    // An https page on one of the launcher's domains: the only kind that may
    // command the launcher or receive stored secrets. (A launcher host alone
    // is not enough: a plain http page could have been injected on the way.)
    static bool isLauncherPage(const QUrl& url);
    // A page built into the application (the error page).
    static bool isBuiltInPage(const QUrl& url);
    // A web origin as a browser names it ("https://host:port", no path) that
    // is the origin of the launcher's pages.
    static bool isLauncherOrigin(const QString& origin);
    // An http(s) address with a host: the only kind handed to the system
    // browser or a login window, since any other scheme would hand the
    // page's text to whatever program the desktop runs for it.
    static bool isWebAddress(const QUrl& url);
};
