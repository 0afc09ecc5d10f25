/*
 * Merges three sources into one list of server keys: the built-in document or the option that
 * replaces it, the extra test servers of the command line, and the stored test servers given to
 * the constructor. initializeServers() keeps the result in m_order, m_enabledTestServers and
 * m_servers, which the lookups then read. instance() does not call it, so until someone does, the
 * object knows no servers. setEnabledTestServers() later switches managers on and off without
 * adding or removing any.
 */
#include "servers.h"

#include "commandline.h"
#include "config.h"
#include "patchmanager.h"
#include "productsettings.h"
#include "servermanager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QtDebug>

// Outside any namespace: the resource initialiser is a global symbol.
QByteArray Servers::builtInList(bool* opened)
{
    // The list is compiled into the static library; nothing references the
    // resource's initialiser there, so it is registered by hand.
    Q_INIT_RESOURCE(servers);
    QFile file(QStringLiteral(":/servers.json"));
    *opened = file.open(QIODevice::ReadOnly);
    return *opened ? file.readAll() : QByteArray();
}

namespace {

Servers* serversInstance = nullptr;

void appendOnce(QStringList& list, const QString& key)
{
    if (!list.contains(key))
        list.append(key);
}

} // namespace

Servers::Options Servers::Options::fromCommandLine()
{
    const CommandLine* commandLine = CommandLine::instance();
    Options options;
    options.servers = commandLine->serversFromArgs();
    options.extraTestServers = commandLine->extraTestServersFromArgs();
    options.skipTestServers = commandLine->skipTestServers();
    return options;
}

Servers* Servers::instance()
{
    if (!serversInstance)
        serversInstance = new Servers(Config::instance()->getTestServers());
    return serversInstance;
}

Servers::Servers(const QStringList& storedTestServers, QObject* parent)
    : QObject(parent)
    , m_enabledTestServers(storedTestServers)
{
}

Servers::~Servers()
{
    // The map owns the managers; m_mainServerManager only points to one of them and must not be
    // deleted as well.
    qDeleteAll(m_servers);
}

bool Servers::isValidServerKey(const QString& key)
{
    // "." would make the server's staging folder the shared cache itself.
    return !key.isEmpty() && key != QLatin1String(".") && !key.contains(QLatin1Char('/'))
           && !key.contains(QLatin1Char('\\')) && !key.contains(QChar(0)) && !key.contains(QLatin1String(".."));
}

// Drops bad keys and keeps the others in order. If every key of the "servers" option is bad, the
// result is empty and initializeServers() uses the built-in list as if the option were absent.
QStringList Servers::validKeys(const QStringList& keys, const char* optionName)
{
    QStringList valid;
    for (const QString& key : keys) {
        if (isValidServerKey(key))
            valid.append(key);
        else
            qWarning() << "Ignoring server key" << key << "of the option" << optionName
                       << ": a key must be a non-empty folder name";
    }
    return valid;
}

QJsonObject Servers::madeUpEntry(const QString& key)
{
    const QString lower = key.toLower();
    const QString displayName = lower.left(1).toUpper() + lower.mid(1);
    // The key "TestA" gives the display name "Testa" and an address starting with
    // "testa.servers."; the entry itself stays filed under "TestA".
    const QString address =
        QStringLiteral("%1.servers.").arg(lower) + ProductSettings::instance().gameServerDomain();
    return QJsonObject{{QStringLiteral("displayName"), displayName}, {QStringLiteral("server"), address}};
}

QJsonObject Servers::withProductAddress(const QString& key, QJsonObject entry)
{
    // These clusters' addresses depend on the deployment, not on the build.
    const ProductSettings& product = ProductSettings::instance();
    if (key == QLatin1String("brontara"))
        entry.insert(QStringLiteral("server"), product.brontaraServer());
    else if (key == QLatin1String("pellow"))
        entry.insert(QStringLiteral("server"), product.pellowServer());
    return entry;
}

void Servers::initializeServers()
{
    bool opened = false;
    const QByteArray document = builtInList(&opened);
    if (!opened) {
        qWarning() << "Couldn't open servers.json";
        return;
    }
    initializeServers(document, Options::fromCommandLine());
}

void Servers::initializeServers(const QByteArray& document, const Options& options)
{
    m_skipTestServers = options.skipTestServers;
    // Malformed JSON gives an empty object, so the list then holds only what the command line
    // names.
    const QJsonObject list = QJsonDocument::fromJson(document).object();
    const QStringList servers = validKeys(options.servers, "servers");
    const QStringList extraTestServers = validKeys(options.extraTestServers, "extra-test-servers");

    QJsonObject entries;
    QStringList order;
    if (servers.isEmpty()) {
        const QJsonObject documentEntries = list.value(QStringLiteral("servers")).toObject();
        for (auto it = documentEntries.begin(); it != documentEntries.end(); ++it)
            entries.insert(it.key(), withProductAddress(it.key(), it.value().toObject()));
        for (const QJsonValue& key : list.value(QStringLiteral("order")).toArray())
            order.append(key.toString());
    } else {
        for (const QString& key : servers) {
            order.append(key);
            if (!entries.contains(key))
                entries.insert(key, madeUpEntry(key));
        }
    }

    // Chosen before the extra test servers join the order, so an empty list does not promote one
    // of them to main server.
    if (m_mainServer.isEmpty())
        m_mainServer = order.value(0);

    QStringList enabled;
    for (const QString& key : extraTestServers) {
        order.append(key);
        enabled.append(key);
        if (!entries.contains(key))
            entries.insert(key, madeUpEntry(key));
    }

    for (const QString& key : order)
        appendOnce(m_order, key);

    // A stored key survives only if it is in the list. With order a, b, c, extra server c and
    // stored keys b and x, the result is c, b.
    for (const QString& key : qAsConst(m_enabledTestServers)) {
        if (m_order.contains(key))
            appendOnce(enabled, key);
    }
    m_enabledTestServers = enabled;

    // A key that is ordered but has no entry gets no manager here; an entry missing from the order
    // gets one but is not listed.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        // On a repeated call, inserting over the key would drop the only owning pointer to the
        // existing manager.
        if (m_servers.contains(it.key()))
            continue;
        auto* manager = new ServerManager(it.key(), it.value().toObject(), nullptr);
        manager->setActive(it.key() == m_mainServer || m_enabledTestServers.contains(it.key()));
        m_servers.insert(it.key(), manager);
    }
    connectPatchBase();
}

void Servers::connectPatchBase()
{
    ServerManager* main = getMainServer();
    if (!main)
        return;
    // Patches apply to the files of the build the main server is ready with:
    // its binary and prefetch files. The base follows each build it installs.
    const QPointer<ServerManager> source(main);
    // The QPointer turns null when the manager is destroyed, so the callback then reports no base
    // instead of reading a dead object.
    PatchManager::setBaseSource([source]() -> std::optional<PatchManager::BaseIndexes> {
        if (!source)
            return std::nullopt;
        return PatchManager::BaseIndexes{source->getCurrentIndex(), source->getCurrentPrefetchIndex()};
    });
    // UniqueConnection keeps a repeated initialization from delivering each ready signal twice.
    connect(main, &ServerManager::ready, PatchManager::instance(), &PatchManager::setBaseIndex, Qt::UniqueConnection);
}

QStringList Servers::getServerList() const
{
    QStringList list;
    for (const QString& key : m_order) {
        // With order a, b, c, main server a and c enabled, this gives a, c, or just a when test
        // servers are skipped. Skipping affects only this list, not which managers are active.
        if (key == m_mainServer || (!m_skipTestServers && m_enabledTestServers.contains(key)))
            list.append(key);
    }
    return list;
}

// Rebuilds the enabled list by walking m_order, so unknown keys and the order of `keys` have no
// effect. The main server stays active even when left out.
void Servers::setEnabledTestServers(const QStringList& keys)
{
    m_enabledTestServers.clear();
    for (const QString& key : qAsConst(m_order)) {
        ServerManager* manager = m_servers.value(key);
        if (!manager)
            continue;
        if (keys.contains(key)) {
            manager->setActive(true);
            m_enabledTestServers.append(key);
        } else {
            manager->setActive(key == m_mainServer);
        }
    }
    emit serverListChanged();
}

ServerManager* Servers::getServer(const QString& key) const
{
    return m_servers.value(key, nullptr);
}

ServerManager* Servers::getMainServer()
{
    // A failed lookup leaves the pointer null and is tried again on the next call, so asking
    // before initialization is harmless.
    if (!m_mainServerManager && !m_mainServer.isEmpty())
        m_mainServerManager = getServer(m_mainServer);
    return m_mainServerManager;
}
