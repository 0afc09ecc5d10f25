#pragma once

#include <QUrl>
#include <QUrlQuery>

// The login callback address of the "zeduredur" scheme.
class ProtocolUtilities
{
public:
    ProtocolUtilities() = delete;

    // The address's query when its scheme is "zeduredur" and its host
    // "callback" (both in any letter case); else an empty query.
    static QUrlQuery extractLoginQuery(const QUrl& url);
};
