#include "fetchregistry.h"

#include <QTimer>
#include <QUrl>

FetchRegistry::FetchRegistry(QObject* parent) : QObject(parent) {}

FetchRegistry* FetchRegistry::instance()
{
    // Never destroyed, like the queues' network manager.
    static FetchRegistry* const registry = new FetchRegistry;
    return registry;
}

bool FetchRegistry::claim(const QString& path, const QObject* owner)
{
    const auto it = m_claims.constFind(path);
    if (it != m_claims.constEnd())
        return it.value() == owner;
    m_claims.insert(path, owner);
    return true;
}

void FetchRegistry::release(const QString& path, const QObject* owner)
{
    const auto it = m_claims.find(path);
    if (it == m_claims.end() || it.value() != owner)
        return;
    m_claims.erase(it);
    announceFreed(owner);
}

bool FetchRegistry::isClaimedByOther(const QString& path, const QObject* owner) const
{
    const auto it = m_claims.constFind(path);
    const bool claimed = it != m_claims.constEnd() && it.value() != owner;
    if (claimed)
        m_waiting.insert(owner);
    return claimed;
}

QString FetchRegistry::hostOf(const QUrl& url)
{
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    return url.scheme() + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':')
           + QString::number(url.port(defaultPort));
}

bool FetchRegistry::hasHostSlot(const QString& host, const QObject* asker) const
{
    const bool free = m_hostRequests.value(host) < requestsPerHost;
    if (!free)
        m_waiting.insert(asker);
    return free;
}

bool FetchRegistry::takeHostSlot(const QString& host, const QObject* taker)
{
    if (!hasHostSlot(host, taker))
        return false;
    ++m_hostRequests[host];
    return true;
}

void FetchRegistry::returnHostSlot(const QString& host, const QObject* giver)
{
    const auto it = m_hostRequests.find(host);
    if (it == m_hostRequests.end())
        return;
    if (--it.value() <= 0)
        m_hostRequests.erase(it);
    announceFreed(giver);
}

void FetchRegistry::announceFreed(const QObject* giver)
{
    // Only a queue that was told no (a host full, a file claimed) waits for
    // this, and the queue that gave something back tops itself up in the
    // same turn: with one queue running, nothing is announced at all.
    // Later and once: the giver is in the middle of its own bookkeeping, and
    // one turn may free many slots.
    if (m_freedAnnounced || m_waiting.isEmpty() || (m_waiting.size() == 1 && m_waiting.contains(giver)))
        return;
    m_freedAnnounced = true;
    QTimer::singleShot(0, this, [this] {
        m_freedAnnounced = false;
        m_waiting.clear();
        emit freed();
    });
}
