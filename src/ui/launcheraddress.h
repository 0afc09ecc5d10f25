#pragma once

#include <QString>
#include <QUrl>

// Whether an address is one of the launcher's own: the one place that
// decides which pages, origins and addresses the bridge trusts or hands on.
//
// The launcher's pages are those of the launcher site's own origin: https,
// the site's host and the site's port (443 unless the site's address names
// another). A host alone is not enough: another port of the same host is
// another service, and a domain's other hosts (a CDN among them) serve
// whatever is put there. Plain http is not enough either: it can be injected
// on the way.
class LauncherAddress
{
public:
    LauncherAddress() = delete;

    // A page of the launcher site: the only kind that may command the
    // launcher, receive stored secrets or show in the launcher's window.
    static bool isLauncherPage(const QUrl& url);
    // A page built into the application (the error page).
    static bool isBuiltInPage(const QUrl& url);
    // A web origin as a browser names it ("https://host:port", no path) that
    // is the launcher site's.
    static bool isLauncherOrigin(const QString& origin);
    // An http(s) address with a host: the only kind handed to the system
    // browser or a login window, since any other scheme would hand the
    // page's text to whatever program the desktop runs for it.
    static bool isWebAddress(const QUrl& url);
};
