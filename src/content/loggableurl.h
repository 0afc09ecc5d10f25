#pragma once

#include <QString>
#include <QUrl>

// An address as it may appear in a log line, an error text or telemetry:
// without its query and user information, where tokens travel.
QString loggableUrl(const QUrl& url);

// The text with every spelling of url replaced by loggableUrl(url); for error
// texts of the network library, which quote the whole address.
QString withoutSecrets(QString text, const QUrl& url);

// The text with the query, fragment and user information cut from every
// address written in it: for texts that quote addresses of their own, such
// as a web page's console messages.
QString withoutAddressSecrets(const QString& text);
