#pragma once

#include <QString>
#include <QUrl>

// An address as it may appear in a log line, an error text or telemetry:
// without its query and user information, where tokens travel.
QString loggableUrl(const QUrl& url);
// The same for an address kept as text (the download queue's keys).
QString loggableUrl(const QString& address);

// The text with every spelling of url replaced by loggableUrl(url); for error
// texts of the network library, which quote the whole address.
QString withoutSecrets(QString text, const QUrl& url);

// The text with every address in it ("scheme://…", up to the next blank or
// quote) cut down to its scheme, host and path: query, fragment and user
// information go. For texts that leave the machine in events and crash
// reports, where nobody knows in advance which address a text may hold (the
// launcher page's address carries the store ticket in its query).
QString withoutAddressSecrets(QString text);
