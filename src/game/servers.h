#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class ServerManager;

// The game server clusters the launcher serves: which exist, which one is the
// main server, which test servers are enabled, and one ServerManager per
// configured cluster. Built once from the built-in list and the command line;
// afterwards only the enabled test servers change.
class Servers : public QObject
{
    Q_OBJECT

public:
    // What the command line says about the list.
    struct Options {
        QStringList servers;
        QStringList extraTestServers;
        bool skipTestServers = false;

        static Options fromCommandLine();
    };

    static Servers* instance();

    explicit Servers(const QStringList& storedTestServers, QObject* parent = nullptr);
    ~Servers() override;

    // The content of ":/servers.json"; `opened` tells whether it could be read.
    static QByteArray builtInList(bool* opened);

    // Reads ":/servers.json" and the command line.
    void initializeServers();
    void initializeServers(const QByteArray& document, const Options& options);

    QStringList getServerList() const;
    QStringList getFullServerList() const { return m_order; }
    QStringList getTestServers() const { return m_enabledTestServers; }
    void setEnabledTestServers(const QStringList& keys);

    // Only looks up, never inserts: pool threads call it while the main
    // thread reads the list.
    ServerManager* getServer(const QString& key) const;
    ServerManager* getMainServer();
    QString getMainServerName() const { return m_mainServer; }

    // A key names folders under the shared cache, so one from outside must be
    // a plain folder name.
    static bool isValidServerKey(const QString& key);

signals:
    void serverListChanged();

private:
    static QStringList validKeys(const QStringList& keys, const char* optionName);
    static QJsonObject madeUpEntry(const QString& key);
    static QJsonObject withProductAddress(const QString& key, QJsonObject entry);
    // The patch base is rebuilt from the main server each time it is ready.
    void connectPatchBase();

    QString m_mainServer;
    QStringList m_order;
    QStringList m_enabledTestServers;
    QMap<QString, ServerManager*> m_servers;
    ServerManager* m_mainServerManager = nullptr;
    bool m_skipTestServers = false;
};
