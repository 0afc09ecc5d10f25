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
    announceFreed();
}

bool FetchRegistry::isClaimedByOther(const QString& path, const QObject* owner) const
{
    const auto it = m_claims.constFind(path);
    return it != m_claims.constEnd() && it.value() != owner;
}

QString FetchRegistry::hostOf(const QUrl& url)
{
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    return url.scheme() + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':')
           + QString::number(url.port(defaultPort));
}

bool FetchRegistry::hasHostSlot(const QString& host) const
{
    return m_http2Hosts.contains(host) || m_hostRequests.value(host) < http1RequestsPerHost;
}

bool FetchRegistry::takeHostSlot(const QString& host)
{
    if (!hasHostSlot(host))
        return false;
    ++m_hostRequests[host];
    return true;
}

void FetchRegistry::returnHostSlot(const QString& host)
{
    const auto it = m_hostRequests.find(host);
    if (it == m_hostRequests.end())
        return;
    if (--it.value() <= 0)
        m_hostRequests.erase(it);
    announceFreed();
}

void FetchRegistry::setSpeaksHttp2(const QString& host)
{
    if (m_http2Hosts.contains(host))
        return;
    m_http2Hosts.insert(host);
    announceFreed();
}

void FetchRegistry::announceFreed()
{
    // Later and once: the queue that gives something back is in the middle
    // of its own bookkeeping, and one turn may free many slots.
    if (m_freedAnnounced)
        return;
    m_freedAnnounced = true;
    QTimer::singleShot(0, this, [this] {
        m_freedAnnounced = false;
        emit freed();
    });
}
