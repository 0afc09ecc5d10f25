#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVector>

// One record as the viewer reads it, decoded from the byte offsets of the
// wire format independently of the launcher's encoder.
struct ViewerRecord {
    qint32 kind = -1;
    // connection record
    qint32 version = 0;
    qint64 pid = 0;
    QByteArray machine;
    QByteArray path;
    // log record
    qint64 time = 0;
    qint32 severity = -1;
    QByteArray module;
    QByteArray channel;
    QByteArray text;
    // Every byte outside the values above (padding, NUL fill) is 0.
    bool restIsZero = false;
};

ViewerRecord decodeViewerRecord(const QByteArray& raw);

// Stands in for the log viewer: a listener on 127.0.0.1 that reads records.
class ScrivetViewerStub
{
public:
    // A port that was free a moment ago, for a viewer that is "started" later.
    static quint16 reservePort();

    bool listen(quint16 port = 0);
    quint16 port() const { return m_server.serverPort(); }

    // Waits (bounded) for the next client connection; the earlier one is dropped.
    bool acceptClient();
    // Runs the event loop until count more records arrived (bounded); fewer
    // on time-out.
    QVector<ViewerRecord> readRecords(int count);
    // Ends the connection from the viewer side.
    void closeClient();

private:
    QTcpServer m_server;
    QTcpSocket* m_client = nullptr;
    QByteArray m_pending;
};
