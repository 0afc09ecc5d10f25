#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QString>

namespace crashreport {

// The data every event carries: user, tags and named contexts. Reports come
// from pool threads while the main thread updates the scope, so every access
// takes the lock.
class Scope
{
public:
    void setUser(const QJsonObject& user);
    void setTag(const QString& key, const QString& value);
    void setContext(const QString& name, const QJsonObject& values);

    // The event with the scope's data added; what the event sets itself wins.
    QJsonObject applyTo(QJsonObject event) const;

private:
    static QJsonObject merged(const QJsonObject& base, const QJsonObject& own);

    mutable QMutex m_mutex;
    QJsonObject m_user;
    QJsonObject m_tags;
    QJsonObject m_contexts;
};

} // namespace crashreport
