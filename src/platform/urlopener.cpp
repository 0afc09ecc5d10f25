/*
 * Sends an address to the installed opener function, or to QDesktopServices while that function is
 * empty.
 */
#include "urlopener.h"

#include <QDesktopServices>

namespace {

UrlOpener::Opener& installedOpener()
{
    static UrlOpener::Opener opener;
    return opener;
}

} // namespace

bool UrlOpener::open(const QUrl& url)
{
    const Opener& opener = installedOpener();
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

void UrlOpener::setOpenerForTests(Opener opener)
{
    installedOpener() = std::move(opener);
}
