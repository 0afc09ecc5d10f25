#pragma once

#include <QString>
#include <QUrl>
#include <QWebEngineScript>

// Tells the console commands of a page's own main frame from those of any
// other frame. Every frame writes to the same console, and the source address
// a message comes with is a name any script gives itself ("//# sourceURL="),
// so neither says who wrote it. A script injected into the main frame alone
// wraps that frame's console so that each command it writes carries a
// random secret and the frame's origin; a frame of another origin has a
// console of its own and cannot reach the main frame's.
//
// The same script announces, through the sealed channel, each window the main
// frame opens, just before the browser makes it, and once the call that opened
// it has returned; a window made without that announcement was opened by some
// other frame.
//
// The secret changes for every load. The one before stays good until the new
// one has been seen, so a document created while the change was on its way
// still speaks. Neither ever reaches a log.
class ConsoleSeal
{
public:
    // A console message as the bridge reads it.
    struct Message {
        enum class Kind {
            Diagnostics, // no command: page output for the log
            Unsealed,    // a command without the main frame's seal
            Sealed,      // a command of the main frame
        };
        Kind kind = Kind::Diagnostics;
        // The command text (the JSON object) of a command.
        QString command;
        // The origin the main frame's document had when it was created.
        QUrl origin;
    };

    static const QLatin1String commandPrefix;
    // The text of a sealed message that announces a window, in place of a
    // command.
    static const QLatin1String windowOpeningNotice;
    static const QLatin1String windowOpenedNotice;

    ConsoleSeal();

    // A new secret for the document the next load creates.
    void renew();
    // The script to inject, carrying the current secret.
    QWebEngineScript script() const;

    Message read(const QString& message);
    // The text with every secret this seal still knows of removed.
    QString withoutSecrets(const QString& text) const;

private:
    static QString newSecret();

    QString m_current;
    // The secret of the load before, for a document created while the
    // renewal was on its way.
    QString m_previous;
    // The last secret a sealed message has carried; empty before the first.
    QString m_seen;
};
