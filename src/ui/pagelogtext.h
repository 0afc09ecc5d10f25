#pragma once

#include <QString>
#include <QUrl>

// What a page hands the launcher (console messages, frame and window
// addresses, command words) as it may appear in a log line: cut to a few
// hundred characters, addresses without their query, and data: and blob:
// addresses as their scheme and length, so no page can fill the log.
class PageLogText
{
public:
    PageLogText() = delete;

    static constexpr int maxCharacters = 300;

    static QString text(const QString& text);
    static QString address(const QUrl& url);
    // An address the page gave as text (a console message's source).
    static QString address(const QString& address);
};
