#include "scrivetviewerstub.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QtEndian>

namespace {

constexpr int kRecordSize = 344;
constexpr int kGuardMs = 10000;

qint32 int32At(const QByteArray& raw, int offset)
{
    return qFromLittleEndian<qint32>(raw.constData() + offset);
}

qint64 int64At(const QByteArray& raw, int offset)
{
    return qFromLittleEndian<qint64>(raw.constData() + offset);
}

// Reads a NUL-terminated field and blanks it in used, so that what is left
// non-zero afterwards lies outside every field.
QByteArray textAt(const QByteArray& raw, int offset, int size, QByteArray& used)
{
    const QByteArray field = raw.mid(offset, size);
    const int end = field.indexOf('\0');
    for (int i = offset; i < offset + size; ++i)
        used[i] = '\0';
    return end < 0 ? QByteArray("<no NUL>") : field.left(end);
}

void blank(QByteArray& used, int offset, int size)
{
    for (int i = offset; i < offset + size; ++i)
        used[i] = '\0';
}

} // namespace

ViewerRecord decodeViewerRecord(const QByteArray& raw)
{
    ViewerRecord record;
    if (raw.size() != kRecordSize)
        return record;
    QByteArray used = raw;
    record.kind = int32At(raw, 0);
    blank(used, 0, 4);
    if (record.kind == 0) {
        record.version = int32At(raw, 8);
        blank(used, 8, 4);
        record.pid = int64At(raw, 16);
        blank(used, 16, 8);
        record.machine = textAt(raw, 24, 32, used);
        record.path = textAt(raw, 56, 260, used);
    } else {
        record.time = int64At(raw, 8);
        blank(used, 8, 8);
        record.severity = int32At(raw, 16);
        blank(used, 16, 4);
        record.module = textAt(raw, 20, 32, used);
        record.channel = textAt(raw, 52, 32, used);
        record.text = textAt(raw, 84, 256, used);
    }
    record.restIsZero = used.count('\0') == used.size();
    return record;
}

quint16 ScrivetViewerStub::reservePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool ScrivetViewerStub::listen(quint16 port)
{
    return m_server.listen(QHostAddress::LocalHost, port);
}

bool ScrivetViewerStub::acceptClient()
{
    const QDeadlineTimer deadline(kGuardMs);
    while (!m_server.hasPendingConnections() && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        m_server.waitForNewConnection(20);
    }
    if (!m_server.hasPendingConnections())
        return false;
    delete m_client;
    m_client = m_server.nextPendingConnection();
    m_pending.clear();
    return true;
}

QVector<ViewerRecord> ScrivetViewerStub::readRecords(int count)
{
    QVector<ViewerRecord> records;
    if (!m_client)
        return records;
    const QDeadlineTimer deadline(kGuardMs);
    while (m_pending.size() < count * kRecordSize && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        m_pending += m_client->readAll();
        if (m_pending.size() < count * kRecordSize)
            m_client->waitForReadyRead(20);
    }
    while (records.size() < count && m_pending.size() >= kRecordSize) {
        records.append(decodeViewerRecord(m_pending.left(kRecordSize)));
        m_pending.remove(0, kRecordSize);
    }
    return records;
}

void ScrivetViewerStub::closeClient()
{
    if (!m_client)
        return;
    m_client->disconnectFromHost();
    delete m_client;
    m_client = nullptr;
}
