#pragma once

#include <QByteArray>

// What the launcher does with a link the desktop hands it, whether it came
// on the command line or from a second launcher process: a login callback's
// query goes to the page, everything else is ignored. The link carries a
// login code, so neither it nor its query ever reaches a log line.
class GetUrlHandler
{
public:
    GetUrlHandler() = delete;

    // The bytes up to the first zero byte are the link.
    static void handle(const QByteArray& urlBytes);
};
