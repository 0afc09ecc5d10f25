#pragma once

#include <QtGlobal>

#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;

// A host on 127.0.0.1 that takes every connection and never says a word, as
// a service behind a network that drops everything after the handshake: a
// client connects and then waits for an answer that never comes. It counts
// the connections it was given; it takes them only while the test's event
// loop runs, but the system completes the handshakes in between too.
class SilentHost
{
public:
    SilentHost();
    ~SilentHost();

    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;

    quint16 port() const;
    // Connections taken so far (held open until the host goes).
    int connections() const;

private:
    std::unique_ptr<QTcpServer> m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
};
