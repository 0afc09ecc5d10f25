/*
 * Holds shared user, tag and context data and copies it into events on request. Setters and
 * applyTo() take the same mutex, so an event sees one consistent state of all three.
 */
#include "scope.h"

namespace crashreport {

void Scope::setUser(const QJsonObject& user)
{
    QMutexLocker lock(&m_mutex);
    m_user = user;
}

void Scope::setTag(const QString& key, const QString& value)
{
    QMutexLocker lock(&m_mutex);
    m_tags.insert(key, value);
}

void Scope::setContext(const QString& name, const QJsonObject& values)
{
    QMutexLocker lock(&m_mutex);
    m_contexts.insert(name, values);
}

// Own keys overwrite base keys, one level deep: base {a:1, b:2} with own {b:3} gives {a:1, b:3}. A
// context present in both is therefore taken whole from the event.
QJsonObject Scope::merged(const QJsonObject& base, const QJsonObject& own)
{
    QJsonObject result = base;
    for (auto it = own.begin(); it != own.end(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

QJsonObject Scope::applyTo(QJsonObject event) const
{
    QMutexLocker lock(&m_mutex);
    const QString user = QStringLiteral("user");
    const QString tags = QStringLiteral("tags");
    const QString contexts = QStringLiteral("contexts");
    // Empty parts are skipped so that events gain no empty objects.
    if (!m_user.isEmpty())
        event.insert(user, merged(m_user, event.value(user).toObject()));
    if (!m_tags.isEmpty())
        event.insert(tags, merged(m_tags, event.value(tags).toObject()));
    if (!m_contexts.isEmpty())
        event.insert(contexts, merged(m_contexts, event.value(contexts).toObject()));
    return event;
}

} // namespace crashreport
