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
    // Any address of the login callback's scheme (in any letter case).
    static bool isLoginCallbackScheme(const QUrl& url);
    // A login end carries both a code and a state, neither empty; anything
    // less is no login callback and is ignored wherever it arrives.
    static bool isLoginCallback(const QUrlQuery& query);
};
