#include "eventlogger.h"

#include "config.h"
#include "eventblocks.h"
#include "eventgatewaychannel.h"
#include "eventloggercategory.h"
#include "loggableurl.h"
#include "platformuuid.h"
#include "productsettings.h"
#include "retrybackoff.h"
#include "systemprobes.h"
#include "systemsnapshot.h"
#include "telemetryinputs.h"
#include "urls.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>
#include <QtDebug>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Every recorder alive, so that the application object's destructor can stop
// their workers before it waits for the global thread pool.
QMutex liveRecordersMutex;
QList<EventLogger*> liveRecorders;

void stopEveryRecorder()
{
    QMutexLocker lock(&liveRecordersMutex);
    for (EventLogger* recorder : qAsConst(liveRecorders))
        recorder->stop();
}

void registerRecorder(EventLogger* recorder)
{
    static std::once_flag postRoutineAdded;
    std::call_once(postRoutineAdded, [] { qAddPostRoutine(stopEveryRecorder); });
    QMutexLocker lock(&liveRecordersMutex);
    liveRecorders.append(recorder);
}

void unregisterRecorder(EventLogger* recorder)
{
    QMutexLocker lock(&liveRecordersMutex);
    liveRecorders.removeAll(recorder);
}

// Addresses leave the machine without query, fragment or user information,
// whichever event and field carries them.
void stripAddressSecrets(google::protobuf::Message& message)
{
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    auto stripped = [](const std::string& text) {
        return withoutAddressSecrets(QString::fromStdString(text)).toStdString();
    };
    for (const FieldDescriptor* field : fields) {
        if (field->type() == FieldDescriptor::TYPE_STRING) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i)
                    reflection->SetRepeatedString(&message, field, i,
                                                  stripped(reflection->GetRepeatedString(message, field, i)));
            } else {
                reflection->SetString(&message, field, stripped(reflection->GetString(message, field)));
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i)
                    stripAddressSecrets(*reflection->MutableRepeatedMessage(&message, field, i));
            } else {
                stripAddressSecrets(*reflection->MutableMessage(&message, field));
            }
        }
    }
}

QString describe(const google::protobuf::Message& message)
{
    return QString::fromStdString(message.GetDescriptor()->full_name()) + QStringLiteral(": ")
           + QString::fromStdString(message.ShortDebugString());
}

// Identifies this run: the reported hardware address, the time and a random
// number, hashed.
QByteArray makeSessionDigest()
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    const QString hardwareAddress = EventBlocks::reportedHardwareAddress(EventBlocks::systemInterfaces());
    if (!hardwareAddress.isEmpty())
        hash.addData(hardwareAddress.toLocal8Bit());
    hash.addData(QString::number(QDateTime::currentMSecsSinceEpoch()).toLocal8Bit());
    hash.addData(QString::number(QRandomGenerator::system()->generate()).toLocal8Bit());
    return hash.result();
}

void appendOnce(QByteArray& bundle, const QSslCertificate& certificate)
{
    const QByteArray pem = certificate.toPem();
    if (!pem.isEmpty() && !bundle.contains(pem))
        bundle += pem;
}

// The roots the gateway's certificate may chain to: those of the process's TLS
// configuration, the system's (which the default configuration only loads on
// demand, so its list can be empty here) and the product's extra ones.
QByteArray trustedRootCertificates()
{
    QByteArray bundle;
    for (const QSslCertificate& certificate : QSslConfiguration::defaultConfiguration().caCertificates())
        appendOnce(bundle, certificate);
    for (const QSslCertificate& certificate : QSslConfiguration::systemCaCertificates())
        appendOnce(bundle, certificate);
    for (const QSslCertificate& certificate : ProductSettings::instance().extraCaCertificates())
        appendOnce(bundle, certificate);
    return bundle;
}

qint64 steadyMilliseconds()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

EventLogger::Setup withClocks(EventLogger::Setup setup)
{
    if (!setup.currentTime)
        setup.currentTime = [] { return QDateTime::currentMSecsSinceEpoch(); };
    if (!setup.steadyTime)
        setup.steadyTime = steadyMilliseconds;
    return setup;
}

} // namespace

EventLogger* EventLogger::instance()
{
    static EventLogger recorder(systemSetup());
    return &recorder;
}

EventLogger::Setup EventLogger::systemSetup()
{
    Setup setup;
    setup.endpoint = Urls::eventLoggerHost();
    setup.rootCertificates = trustedRootCertificates();
    setup.run.sessionMd5 = makeSessionDigest();
    setup.run.launcherVersion = TelemetryInputs::current().launcherVersion;
    setup.run.launcherVersionType = Config::instance()->getLauncherVersionType();
    setup.run.machineUuid = hwinfo::GetMachineUuidBytes();
    setup.run.journeyId = [] { return Config::instance()->getJourneyId(); };
    setup.run.typeUrlPrefix = ProductSettings::instance().eventTypeUrlPrefix();
    setup.systemSnapshot = takeSystemSnapshot(hwinfo::SystemProbes());
    return setup;
}

std::string EventLogger::takeSystemSnapshot(const hwinfo::SystemProbes& probes)
{
    std::ostringstream snapshot;
    try {
        if (!hwinfo::WriteSystemInformation(snapshot, probes))
            return {};
    } catch (const std::invalid_argument& error) {
        // A probe answer outside the schema must not take the launcher down.
        qCDebug(lcEventLogger) << "System snapshot failed:" << error.what();
        return {};
    }
    return snapshot.str();
}

EventLogger::EventLogger(Setup setup)
    : m_setup(withClocks(std::move(setup)))
    , m_envelope(m_setup.run)
{
    if (!m_setup.systemSnapshot.empty())
        m_systemInformation.ParseFromString(m_setup.systemSnapshot);
    registerRecorder(this);
}

EventLogger::~EventLogger()
{
    unregisterRecorder(this);
    stop();
    QFuture<void> sender;
    {
        QMutexLocker lock(&m_mutex);
        sender = m_sender;
    }
    sender.waitForFinished();
}

void EventLogger::setAuthenticationToken(const QString& token)
{
    bool changing = false;
    {
        QMutexLocker lock(&m_mutex);
        changing = !m_authenticationToken.isEmpty() && m_authenticationToken != token;
        m_authenticationToken = token;
    }
    if (changing)
        qCDebug(lcEventLogger) << "Authentication token is changing";
}

void EventLogger::launcherShutdown(int clientsRunning, int clientsStarted, int /*secondsOpen*/, const UserList& users)
{
    auto message = std::make_unique<vyr_launcher::Shutdown>();
    message->set_clients_running(clientsRunning);
    message->set_clients_started(clientsStarted);
    for (const UsersOnServer& entry : users.pinned)
        setUsersOnServerValues(message->add_pinned_users(), entry);
    for (const UsersOnServer& entry : users.notPinned)
        setUsersOnServerValues(message->add_not_pinned_users(), entry);
    queueAllocatedEvent(std::move(message));

    {
        QMutexLocker lock(&m_mutex);
        // A second call must not push the end of delivery further out.
        if (m_shutdownStartedAt < 0)
            m_shutdownStartedAt = m_setup.steadyTime();
        m_wake.wakeAll();
    }
    qDebug() << "Shutdown timer started";
}

void EventLogger::setUsersOnServerValues(vyr_launcher::UsersOnServer* target, const UsersOnServer& source)
{
    target->set_server(source.server.toStdString());
    for (int id : source.userIds)
        target->add_user_ids()->set_sequential(quint32(id));
}

void EventLogger::waitForFinished(std::chrono::milliseconds longest)
{
    bool shutdownBegun = false;
    QFuture<void> sender;
    bool workerStarted = false;
    {
        QMutexLocker lock(&m_mutex);
        if (m_shutdownStartedAt < 0 && longest != unbounded && m_workerStarted) {
            // A bounded wait without the shutdown event delivers what is
            // queued, as the shutdown would; the bound stays the shorter end.
            m_shutdownStartedAt = m_setup.steadyTime();
            m_wake.wakeAll();
        }
        shutdownBegun = m_shutdownStartedAt >= 0;
        sender = m_sender;
        workerStarted = m_workerStarted;
    }
    if (!shutdownBegun) {
        qDebug() << "EventLogger has not started shutdown, therefore not waiting for it.";
        // Without the shutdown event the worker has no end of its own; the
        // application object's destructor would wait for it in the pool.
        stop();
        return;
    }
    if (workerStarted && !sender.isFinished()) {
        qDebug() << "Waiting for event logger to finish";
        QElapsedTimer waited;
        waited.start();
        if (!waitWhileProgressing(longest)) {
            // The events still queued are lost, as they would be at the
            // shutdown limit; a launcher that does not go is worse.
            qDebug() << "Event gateway made no progress, no longer waiting for it";
            stop();
        }
        // Ends soon after stop(): the stream and the connecting wait are cancelled.
        sender.waitForFinished();
        qDebug() << "EventLogger no longer running. Waited" << waited.elapsed() / 1000.0 << "seconds";
        return;
    }
    qDebug() << "EventLogger no longer running. No waiting required";
}

bool EventLogger::waitWhileProgressing(std::chrono::milliseconds longest)
{
    // Short slices, so that a clock the tests move by hand is seen as well.
    constexpr qint64 slice = 50;
    QMutexLocker lock(&m_mutex);
    const qint64 startedAt = m_setup.steadyTime();
    while (!m_workerEnded) {
        const qint64 now = m_setup.steadyTime();
        // The gateway's silence counts from before this wait: a gateway that
        // said nothing while the window went down, or the whole run, has
        // had its time. Nothing owed: the worker is about to end.
        const qint64 silentFor = m_silentSince < 0 ? 0 : now - m_silentSince;
        if (silentFor > qint64(m_setup.timing.exitStallLimit.count()))
            return false;
        if (longest != unbounded && now - startedAt > qint64(longest.count()))
            return false;
        m_progressed.wait(&m_mutex, QDeadlineTimer(slice));
    }
    return true;
}

void EventLogger::markProgress(bool workLeft)
{
    QMutexLocker lock(&m_mutex);
    m_silentSince = workLeft || !m_queue.empty() ? m_setup.steadyTime() : -1;
    m_progressed.wakeAll();
}

void EventLogger::markWorkerEnded()
{
    QMutexLocker lock(&m_mutex);
    m_workerEnded = true;
    m_progressed.wakeAll();
}

void EventLogger::stop()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_stopRequested)
            return;
        m_stopRequested = true;
        m_wake.wakeAll();
    }
    QMutexLocker lock(&m_channelMutex);
    if (m_activeChannel)
        m_activeChannel->cancel();
}

void EventLogger::captureEventsForTests()
{
    QMutexLocker lock(&m_mutex);
    m_capturing = true;
}

std::vector<EventQueueEntry> EventLogger::takeCapturedEventsForTests()
{
    QMutexLocker lock(&m_mutex);
    return std::exchange(m_captured, {});
}

void EventLogger::queueAllocatedEvent(std::unique_ptr<google::protobuf::Message> message)
{
    if (!message)
        return;
    stripAddressSecrets(*message);
    qCDebug(lcEventLogger).noquote() << "Queueing" << describe(*message);
    EventQueueEntry entry{m_setup.currentTime(), std::move(message)};

    QMutexLocker lock(&m_mutex);
    if (m_capturing) {
        m_captured.push_back(std::move(entry));
        return;
    }
    m_queue.push_back(std::move(entry));
    if (m_silentSince < 0)
        m_silentSince = m_setup.steadyTime();
    startWorkerLocked();
}

void EventLogger::startWorkerLocked()
{
    if (m_workerStarted || m_stopRequested)
        return;
    m_workerStarted = true;
    m_sender = QtConcurrent::run(QThreadPool::globalInstance(), [this] { sendQueuedEvents(); });
}

void EventLogger::sendQueuedEvents()
{
    qCDebug(lcEventLogger) << "Sender started";
    EventGatewayChannel channel({m_setup.endpoint.toStdString(), m_setup.rootCertificates.toStdString(),
                                 m_setup.timing.connectivityPoll, m_setup.timing.streamDeadline});
    setActiveChannel(&channel);
    runWorker(channel);
    setActiveChannel(nullptr);
    markWorkerEnded();
}

void EventLogger::runWorker(EventGatewayChannel& channel)
{
    RetryBackoff backoff(m_setup.timing.firstRetryDelay, m_setup.timing.longestRetryDelay);
    const int mostEvents = std::max(1, m_setup.batching.maxEvents);
    int batchLimit = mostEvents;
    // The parts of a refused batch, sent before anything else, each on a
    // stream of its own, until the refused event stands alone.
    std::deque<Batch> isolating;
    for (;;) {
        const WorkerView view = observe();
        if (view.stopRequested) {
            qCDebug(lcEventLogger) << "Sender stopped";
            return;
        }
        if (view.shutdownTimedOut) {
            qCDebug(lcEventLogger) << "Shutdown timed out";
            return;
        }
        if (view.queueEmpty && isolating.empty()) {
            if (!view.shutdownBegun) {
                waitWhileIdle();
                continue;
            }
            qCDebug(lcEventLogger) << "Event Queue empty, shutting down";
            return;
        }
        if (!channel.setup([this] { return currentTokenUtf8(); }, [this] { return shouldAbortConnecting(); })) {
            if (observe().stopRequested)
                qCDebug(lcEventLogger) << "Sender stopped";
            else
                qCDebug(lcEventLogger) << "Setup failed";
            return;
        }

        const bool isolatingPart = !isolating.empty();
        Batch batch;
        if (isolatingPart) {
            batch = std::move(isolating.front());
            isolating.pop_front();
        } else {
            batch = takeBatch(batchLimit);
        }
        const grpc::Status status = sendBatch(channel, batch);
        if (status.ok()) {
            markProgress(!isolating.empty());
            backoff.reset();
            batchLimit = std::min(mostEvents, batchLimit + 1);
            continue; // the batch goes, and its messages with it
        }
        if (observe().stopRequested)
            continue; // cancelled by stop(), not refused by the gateway
        if (isRetryableStatus(status.error_code())) {
            // Resending as much again would run out of time again; half as
            // much is a new attempt that needs no pause before it.
            const bool shrunk = status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && batch.size() > 1;
            if (shrunk)
                batchLimit = std::max(1, int(batch.size()) / 2);
            if (isolatingPart)
                isolating.push_front(std::move(batch));
            else
                requeue(std::move(batch));
            if (!shrunk)
                pauseBeforeRetry(backoff.next());
            continue;
        }
        // A refusal is an answer too: the gateway is there.
        isolateRefused(std::move(batch), status, isolating);
        markProgress(!isolating.empty());
        backoff.reset();
    }
}

grpc::Status EventLogger::sendBatch(EventGatewayChannel& channel, const Batch& batch)
{
    for (const EventQueueEntry& entry : batch) {
        // After a failed write the stream is gone: the rest stays untried.
        if (!sendAllocatedEvent(channel, entry))
            break;
    }
    // The gateway has taken the events only when the stream ends well; a
    // successful write says no more than that the bytes were buffered.
    grpc::Status status = channel.finish();
    if (status.ok()) {
        qCDebug(lcEventLogger) << "Batch delivered:" << batch.size() << "events";
        return status;
    }
    qCDebug(lcEventLogger).noquote() << "Batch not accepted: status" << int(status.error_code())
                                     << QString::fromStdString(status.error_message());
    channel.cleanup();
    return status;
}

void EventLogger::isolateRefused(Batch batch, const grpc::Status& status, std::deque<Batch>& isolating)
{
    if (batch.size() == 1) {
        // Its content may be what the gateway objects to, and may hold what
        // only the gateway should see: the type alone goes to the log.
        qCWarning(lcEventLogger).noquote()
            << "Dropping an event the gateway refused:"
            << QString::fromStdString(batch.front().message->GetDescriptor()->full_name()) << "- status"
            << int(status.error_code());
        return;
    }
    Batch secondHalf;
    const auto middle = batch.begin() + std::ptrdiff_t(batch.size() / 2);
    std::move(middle, batch.end(), std::back_inserter(secondHalf));
    batch.erase(middle, batch.end());
    isolating.push_front(std::move(secondHalf));
    isolating.push_front(std::move(batch));
}

bool EventLogger::sendAllocatedEvent(EventGatewayChannel& channel, const EventQueueEntry& entry)
{
    if (!channel.hasStream())
        return false;
    const QString description = describe(*entry.message);
    qCDebug(lcEventLogger).noquote() << "Sending" << description;
    if (channel.write(m_envelope.build(entry, m_setup.currentTime()))) {
        qCDebug(lcEventLogger).noquote() << "Publishing succeeded" << description;
        return true;
    }
    qCDebug(lcEventLogger).noquote() << "Publishing failed" << description;
    return false;
}

EventLogger::WorkerView EventLogger::observe() const
{
    QMutexLocker lock(&m_mutex);
    WorkerView view;
    view.stopRequested = m_stopRequested;
    view.shutdownBegun = m_shutdownStartedAt >= 0;
    view.shutdownTimedOut = shutdownTimedOutLocked();
    view.queueEmpty = m_queue.empty();
    return view;
}

bool EventLogger::shutdownTimedOutLocked() const
{
    return m_shutdownStartedAt >= 0
           && m_setup.steadyTime() - m_shutdownStartedAt > qint64(m_setup.timing.shutdownLimit.count());
}

bool EventLogger::shouldAbortConnecting() const
{
    QMutexLocker lock(&m_mutex);
    return m_stopRequested || shutdownTimedOutLocked();
}

std::string EventLogger::currentTokenUtf8() const
{
    QMutexLocker lock(&m_mutex);
    return m_authenticationToken.toStdString();
}

EventLogger::Batch EventLogger::takeBatch(int maxEvents)
{
    // Room for the envelope's own fields around each event.
    constexpr qint64 envelopeBytes = 160;
    QMutexLocker lock(&m_mutex);
    Batch batch;
    qint64 bytes = 0;
    while (!m_queue.empty() && int(batch.size()) < maxEvents) {
        const qint64 size = qint64(m_queue.front().message->ByteSizeLong()) + envelopeBytes;
        // One event larger than the whole allowance still goes, alone.
        if (!batch.empty() && bytes + size > m_setup.batching.maxBytes)
            break;
        bytes += size;
        batch.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    return batch;
}

void EventLogger::requeue(Batch failed)
{
    QMutexLocker lock(&m_mutex);
    // Behind the events queued while the batch was out.
    std::move(failed.begin(), failed.end(), std::back_inserter(m_queue));
}

void EventLogger::waitWhileIdle()
{
    QMutexLocker lock(&m_mutex);
    if (!m_stopRequested && m_shutdownStartedAt < 0)
        m_wake.wait(&m_mutex, QDeadlineTimer(m_setup.timing.idlePoll.count()));
}

void EventLogger::pauseBeforeRetry(std::chrono::milliseconds delay)
{
    qint64 pause = delay.count();
    bool shutdownBegun = false;
    {
        QMutexLocker lock(&m_mutex);
        shutdownBegun = m_shutdownStartedAt >= 0;
        if (shutdownBegun) {
            const qint64 elapsed = m_setup.steadyTime() - m_shutdownStartedAt;
            pause = std::clamp<qint64>(qint64(m_setup.timing.shutdownLimit.count()) - elapsed, 0, pause);
        }
    }
    qCDebug(lcEventLogger) << "Next attempt in" << pause << "ms";

    // The shutdown event ends the pause: it must go out while there is time.
    const QDeadlineTimer deadline(pause);
    QMutexLocker lock(&m_mutex);
    while (!m_stopRequested && (m_shutdownStartedAt >= 0) == shutdownBegun && !deadline.hasExpired())
        m_wake.wait(&m_mutex, deadline);
}

void EventLogger::setActiveChannel(EventGatewayChannel* channel)
{
    QMutexLocker lock(&m_channelMutex);
    m_activeChannel = channel;
}
