#include "scrivetstarter.h"

#include "qscrivetlogger.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

namespace {

// Keeps what is logged between failed attempts until the procedure ends.
class BufferHold
{
public:
    explicit BufferHold(QScrivetLogger* client)
        : m_client(client)
    {
        m_client->setHoldBufferOnFailure(true);
    }
    ~BufferHold() { m_client->setHoldBufferOnFailure(false); }
    BufferHold(const BufferHold&) = delete;
    BufferHold& operator=(const BufferHold&) = delete;

private:
    QScrivetLogger* m_client;
};

} // namespace

ScrivetStarter::ScrivetStarter(QScrivetLogger* client)
    : m_client(client)
    , m_viewerExecutable(defaultViewerExecutable())
    , m_startProcess([](const QString& program) { return QProcess::startDetached(program, {}); })
    , m_sleep([](int msecs) { QThread::msleep(static_cast<unsigned long>(msecs)); })
{
}

QString ScrivetStarter::defaultViewerExecutable()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/Scrivet.app/Contents/MacOS/Scrivet");
}

bool ScrivetStarter::startViewer()
{
    qDebug() << "Starting Scrivet from" << m_viewerExecutable;
    if (m_startProcess(m_viewerExecutable))
        return true;
    qWarning() << "Failed to start Scrivet";
    if (!QFileInfo::exists(m_viewerExecutable))
        qWarning() << "Scrivet executable not found";
    return false;
}

bool ScrivetStarter::connectViewer()
{
    if (m_client->isConnected())
        return true;
    BufferHold hold(m_client);
    if (attempt(kFirstWaitMs))
        return true;

    // The viewer needs a moment to listen: one attempt right after starting
    // it, then a pause before each check and a new attempt after each of the
    // first four pauses. The main thread waits for the pauses alone.
    startViewer();
    m_client->connectToHost();
    for (int retry = 1; retry <= kRetries && !settled(); ++retry) {
        qDebug() << "Scrivet connection retry";
        m_sleep(kRetryDelayMs);
        if (retry < kRetries && !settled())
            m_client->connectToHost();
    }
    if (settled())
        return true;
    qWarning() << "Failed repeatedly to start Scrivet";
    return false;
}

bool ScrivetStarter::attempt(int waitMs)
{
    m_client->connectToHost();
    return m_client->waitForConnected(waitMs);
}

bool ScrivetStarter::settled()
{
    // A loopback connection is made or refused at once; this only takes the
    // socket's word for it, which no event loop has fetched during the pause.
    return m_client->waitForConnected(kSettleMs);
}
