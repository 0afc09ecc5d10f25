#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QTimer;

// Login links of the "zeduredur" scheme reach the launcher as the only
// argument of a new process, started by the desktop. When a launcher already
// runs, that process hands the link to it over a local socket and ends.
//
// The socket lies in the user's runtime folder, is open to its owner only,
// and each end checks that the other runs as the same user: a login code is
// neither accepted from nor handed to anyone else. A message is one link of
// bounded length on one line; anything else is dropped unread.
class UrlHandOver : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxUrlBytes = 4096;
    // How long a sender may take to deliver its line.
    static constexpr int defaultConnectionTimeoutMs = 5000;

    // The first argument after the program path that begins with
    // "zeduredur://"; empty when there is none.
    static QByteArray urlFromArguments(int argc, char** argv);
    // One "zeduredur://" link: printable ASCII only (no blank, no line
    // break), at most maxUrlBytes long.
    static bool isAcceptableUrl(const QByteArray& message);

    // Per user and per settings folder, so a launcher started with folders of
    // its own (tests, the demo) never receives the links of another.
    static QString socketPath();

    // Hands the link to a running launcher; true once it was written to one.
    // Needs no application object and touches neither settings nor logs, so
    // a second process can call it before anything else. Bounded: it never
    // waits longer than timeoutMs for the other side.
    static bool sendToRunningLauncher(const QByteArray& url, int timeoutMs = 2000);

    explicit UrlHandOver(QObject* parent = nullptr);
    ~UrlHandOver() override;

    enum class ListenResult { Listening, ServedByAnotherLauncher, Failed };
    // Starts serving the socket. Without it the launcher runs on, receiving
    // no links from other processes.
    ListenResult listen();
    bool isListening() const;
    // Tests shorten the time a silent sender is given.
    void setConnectionTimeout(int milliseconds) { m_connectionTimeoutMs = milliseconds; }
    // The socket library's error code and text after a failed listen().
    int error() const;
    QString errorString() const;

signals:
    // An acceptable link from a process of the same user.
    void urlReceived(QByteArray url);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);
    void drop(QLocalSocket* socket, const char* reason);

    QLocalServer* m_server = nullptr;
    QHash<QLocalSocket*, QByteArray> m_buffers;
    int m_connectionTimeoutMs = defaultConnectionTimeoutMs;
};
