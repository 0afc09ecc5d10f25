/*
 * Holds a project address split into its parts; ask isValid() before using the getters, which
 * return empty values after a failed parse.
 */
#pragma once

#include <QString>
#include <QUrl>

namespace crashreport {

// The address of a crash-report project:
// <scheme>://<public key>@<host>[:port][/prefix]/<project>.
class Dsn
{
public:
    static Dsn parse(const QString& text);

    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString text() const { return m_text; }
    QString publicKey() const { return m_publicKey; }
    QString project() const { return m_project; }
    // <scheme>://<host>[:port][/prefix]/api/<project>/envelope/
    QUrl envelopeUrl() const { return m_envelopeUrl; }

private:
    static Dsn invalid(const QString& error);

    QString m_text;
    QString m_publicKey;
    QString m_project;
    QUrl m_envelopeUrl;
    // An empty error means valid, so a default-constructed Dsn starts out invalid until parse()
    // clears this.
    QString m_error = QStringLiteral("empty");
};

} // namespace crashreport
