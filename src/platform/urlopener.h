#pragma once

#include <QUrl>

#include <functional>

// Hands an address to the desktop: web addresses to the user's browser,
// local folders to the file manager. Tests install an opener of their own, so
// no browser or file manager ever starts during a run.
class UrlOpener
{
public:
    using Opener = std::function<bool(const QUrl& url)>;

    UrlOpener() = delete;

    // True when the desktop took the address.
    static bool open(const QUrl& url);

    // Tests only: `opener` answers in place of the desktop until it is
    // replaced again; an empty function brings the desktop's back.
    static void setOpenerForTests(Opener opener);
};
