/*
 * Runs one process-wide session that turns events into envelopes on disk and passes their paths to
 * the transport. An event goes through complete(), envelopeFor() and store.write() before
 * transport.enqueue(), so it is on disk before sending is asked for. Events captured while no
 * session is current are held, and a successful init() replays them. A scope change also rebuilds
 * the envelopes that the crash handler writes on a fatal signal. sessionMutex guards both the
 * current session and the held events, and is kept just long enough to copy, swap or append.
 */
#include "client.h"

#include "clientlog.h"
#include "crashhandler.h"
#include "dsn.h"
#include "envelope.h"
#include "envelopestore.h"
#include "event.h"
#include "scope.h"
#include "transport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>

#include <csignal>
#include <memory>

namespace crashreport {

namespace {

struct SignalDescription {
    int signal;
    const char* name;
    const char* text;
};

// Keep this list in step with CrashHandler::fatalSignals(): a signal missing here gets a handler
// but no envelope, and one missing there never reaches the handler. CrashHandler::prepare() takes
// at most five entries and ignores the rest.
const SignalDescription signalDescriptions[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGABRT, "SIGABRT", "Abort"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Floating point exception"},
};

// Recurses through arrays and objects and filters string values alone; object keys, numbers,
// booleans and nulls stay as they are. With a filter that upper-cases, {"a":["x",3]} becomes
// {"a":["X",3]}.
QJsonValue filtered(const QJsonValue& value, const std::function<QString(const QString&)>& filter)
{
    if (value.isString())
        return filter(value.toString());
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue& item : value.toArray())
            array.append(filtered(item, filter));
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = filtered(it.value(), filter);
        return object;
    }
    return value;
}

QString clientName()
{
    return QString::fromLatin1(Client::name) + QLatin1Char('/') + QString::fromLatin1(Client::version);
}

// Lives from one init() until it is stopped and the last shared_ptr to it is gone, so a thread
// still inside capture() keeps it alive while another thread closes the client.
class Session
{
public:
    Session(const Options& options, const Dsn& dsn)
        : options(options)
        , dsn(dsn)
        , log(options.debug, options.logger, options.loggerData)
        , store(options.databasePath, options.maxPendingEnvelopes)
        , transport({dsn, options.caCertificates, options.transferTimeoutMs, clientName(), options.silentServiceLimitMs},
                    &store, log)
    {
    }

    QJsonObject complete(QJsonObject event) const
    {
        // Inserts a default only where the event has no such member, so the id and time set by
        // hold(), or the level set for a crash, survive.
        auto fill = [&event](const char* key, const QJsonValue& value) {
            const QString name = QString::fromLatin1(key);
            if (!event.contains(name))
                event.insert(name, value);
        };
        fill("event_id", Event::newEventId());
        fill("timestamp", Event::timestamp(QDateTime::currentDateTimeUtc()));
        fill("level", Event::levelName(Level::Error));
        fill("platform", QStringLiteral("native"));
        if (!options.release.isEmpty())
            fill("release", options.release);
        if (!options.environment.isEmpty())
            fill("environment", options.environment);
        fill("sdk", QJsonObject{{QStringLiteral("name"), QString::fromLatin1(Client::name)},
                                {QStringLiteral("version"), QString::fromLatin1(Client::version)}});
        event = scope.applyTo(event);
        // Runs after the scope is applied, so user, tag and context texts are filtered too. The id
        // is filtered like any other string, which is why callers read event_id from the returned
        // event.
        if (options.textFilter)
            event = filtered(event, options.textFilter).toObject();
        return event;
    }

    QByteArray envelopeFor(const QJsonObject& event, const QString& sentAt) const
    {
        return Envelope::serialize(event.value(QStringLiteral("event_id")).toString(), dsn.text(), sentAt,
                                   QJsonDocument(event).toJson(QJsonDocument::Compact));
    }

    // Builds the envelopes the signal handler writes; they carry the scope as
    // it is now, so this runs again after every change of the scope.
    void prepareCrashEnvelopes()
    {
        if (!options.installCrashHandler)
            return;
        // The placeholder ends up in the envelope twice, as sent_at in the header and as timestamp
        // in the payload. The handler overwrites it in place with a time of the same 20
        // characters, so the payload length declared in the item header stays right.
        const QString placeholder = QString::fromLatin1(CrashHandler::timePlaceholder());
        std::vector<CrashHandler::Prepared> crashes;
        for (const SignalDescription& description : signalDescriptions) {
            QJsonObject exception = Event::exception(QString::fromLatin1(description.name),
                                                     QString::fromLatin1(description.text));
            exception.insert(QStringLiteral("mechanism"),
                             QJsonObject{{QStringLiteral("type"), QStringLiteral("signalhandler")},
                                         {QStringLiteral("handled"), false},
                                         {QStringLiteral("meta"),
                                          QJsonObject{{QStringLiteral("signal"),
                                                       QJsonObject{{QStringLiteral("number"), description.signal},
                                                                   {QStringLiteral("name"),
                                                                    QString::fromLatin1(description.name)}}}}}});
            // Level and timestamp are set before complete(), which would otherwise fill in the
            // error level and the present time instead of the crash time.
            QJsonObject event = Event::create();
            event.insert(QStringLiteral("level"), Event::levelName(Level::Fatal));
            event.insert(QStringLiteral("timestamp"), placeholder);
            Event::setException(event, exception);
            event = complete(event);

            const QString id = event.value(QStringLiteral("event_id")).toString();
            CrashHandler::Prepared crash;
            crash.signal = description.signal;
            crash.envelope = envelopeFor(event, placeholder);
            // Each signal has its own event id and so its own file. The temporary name differs
            // only by its suffix, which keeps both paths in one folder and lets the handler finish
            // with a plain rename.
            crash.finalPath = store.folder() + QLatin1Char('/') + EnvelopeStore::fileNameFor(id);
            crash.temporaryPath = crash.finalPath + QLatin1String(EnvelopeStore::temporarySuffix);
            crashes.push_back(crash);
        }
        CrashHandler::prepare(crashes);
    }

    const Options options;
    const Dsn dsn;
    const ClientLog log;
    // Declared before transport, which is given a pointer to it: members are destroyed in reverse
    // order, so the transport goes first.
    EnvelopeStore store;
    Scope scope;
    Transport transport;
    // Serialises scope changes with rebuilding the crash envelopes, so the
    // handler never keeps an older scope than the last change.
    QMutex scopeMutex;
};

QMutex sessionMutex;
std::shared_ptr<Session> currentSession;
// Errors found before crash reporting starts (a failed update seen at
// start-up) wait here for the session; a bounded few, so a process where it
// never starts keeps little.
constexpr int maxHeldEvents = 32;
QList<QJsonObject> heldEvents;

// Returns a counted copy, so the caller can go on using the session without holding sessionMutex,
// even if it is closed meanwhile.
std::shared_ptr<Session> session()
{
    QMutexLocker lock(&sessionMutex);
    return currentSession;
}

// Without a session the change is dropped, not held as events are, so the scope has to be set
// after init() and again after each new one.
template <typename Change>
void changeScope(Change change)
{
    const std::shared_ptr<Session> running = session();
    if (!running)
        return;
    QMutexLocker lock(&running->scopeMutex);
    change(running->scope);
    running->prepareCrashEnvelopes();
}

} // namespace

namespace {

// Stamped now, so the event tells when the error happened, not when it left.
void hold(QJsonObject event)
{
    if (!event.contains(QStringLiteral("event_id")))
        event.insert(QStringLiteral("event_id"), Event::newEventId());
    if (!event.contains(QStringLiteral("timestamp")))
        event.insert(QStringLiteral("timestamp"), Event::timestamp(QDateTime::currentDateTimeUtc()));
    QMutexLocker lock(&sessionMutex);
    // When the list is full the new event is dropped and the earlier ones stay: with 32 held, the
    // 33rd is lost.
    if (heldEvents.size() < maxHeldEvents)
        heldEvents.append(event);
}

// Empties the list by swapping under the lock. The caller then works on its own list, since
// capture() locks sessionMutex again and a QMutex is not recursive.
QList<QJsonObject> takeHeldEvents()
{
    QMutexLocker lock(&sessionMutex);
    QList<QJsonObject> taken;
    taken.swap(heldEvents);
    return taken;
}

void stopSession()
{
    std::shared_ptr<Session> closing;
    {
        // The session is unpublished first and flushed outside the lock; otherwise every capture()
        // would block for up to shutdownTimeoutMs.
        QMutexLocker lock(&sessionMutex);
        closing.swap(currentSession);
    }
    if (!closing)
        return;
    // From here a fatal signal goes to whatever action was in place before install().
    if (closing->options.installCrashHandler)
        CrashHandler::uninstall();
    if (!closing->transport.flush(closing->options.shutdownTimeoutMs))
        closing->log.write(Level::Warning, "not every envelope was sent before closing; they wait on disk");
    closing->transport.stop();
}

} // namespace

bool Client::init(const Options& options)
{
    // A running session ends even if the new options turn out to be unusable. Held events survive
    // a failed init() and wait for the next one.
    stopSession();
    const ClientLog log(options.debug, options.logger, options.loggerData);
    const Dsn dsn = Dsn::parse(options.dsn);
    if (!dsn.isValid()) {
        log.write(Level::Error, "invalid DSN: %s", qUtf8Printable(dsn.error()));
        return false;
    }
    auto created = std::make_shared<Session>(options, dsn);
    QString error;
    if (!created->store.open(&error)) {
        log.write(Level::Error, "database unusable: %s", qUtf8Printable(error));
        return false;
    }
    // Trimming comes before pending(), so the list does not name files that the cap has just
    // removed.
    created->store.enforceCap();
    created->transport.start();
    // Listed before the session is published; a capture() running in parallel could otherwise have
    // its file both listed here and queued by itself.
    const QStringList leftovers = created->store.pending();
    if (!leftovers.isEmpty())
        log.write(Level::Info, "sending %d envelope(s) left by an earlier run", int(leftovers.size()));
    for (const QString& path : leftovers)
        created->transport.enqueue(path);

    if (options.installCrashHandler) {
        // Prepared before install(), because a handler that finds no envelopes writes nothing.
        // scopeMutex is not needed yet, as no other thread can reach this session.
        created->prepareCrashEnvelopes();
        if (!CrashHandler::install())
            log.write(Level::Warning, "could not install the fatal-signal handler");
    }
    {
        QMutexLocker lock(&sessionMutex);
        currentSession = created;
    }
    log.write(Level::Info, "crash-report client %s started", version);
    // Has to follow publishing: capture() looks the session up itself and would put the events
    // back on hold.
    for (const QJsonObject& event : takeHeldEvents())
        capture(event);
    return true;
}

// The session is stopped first, so events that arrive during its final flush, and are held because
// it is no longer current, are dropped as well.
void Client::close()
{
    stopSession();
    // Nothing starts after the close that could send them.
    takeHeldEvents();
}

void Client::stopSending(int timeoutMs)
{
    const std::shared_ptr<Session> running = session();
    if (!running)
        return;
    if (!running->transport.flush(timeoutMs))
        running->log.write(Level::Warning, "not every envelope was sent before the exit; they wait on disk");
    running->transport.stop();
}

bool Client::isRunning()
{
    // Stays true after stopSending(), which leaves the session current.
    return session() != nullptr;
}

QString Client::capture(QJsonObject event)
{
    const std::shared_ptr<Session> running = session();
    if (!running) {
        hold(event);
        return QString();
    }
    event = running->complete(event);
    const QString id = event.value(QStringLiteral("event_id")).toString();
    // sent_at is the time of this call, while timestamp keeps an earlier value: an event held at
    // 10:00:00 and replayed at 10:00:05 carries both times.
    const QByteArray envelope = running->envelopeFor(event, Event::timestamp(QDateTime::currentDateTimeUtc()));
    QString path;
    QString error;
    // On failure the event is lost: it is neither queued nor held for another try.
    if (!running->store.write(id, envelope, &path, &error)) {
        running->log.write(Level::Error, "could not store event %s: %s", qUtf8Printable(id),
                           qUtf8Printable(error));
        return QString();
    }
    running->store.enforceCap();
    running->transport.enqueue(path);
    return id;
}

void Client::setUser(const QJsonObject& user)
{
    // Capturing by reference works because changeScope() calls the lambda before it returns.
    changeScope([&user](Scope& scope) { scope.setUser(user); });
}

void Client::setTag(const QString& key, const QString& value)
{
    changeScope([&](Scope& scope) { scope.setTag(key, value); });
}

void Client::setContext(const QString& name, const QJsonObject& values)
{
    changeScope([&](Scope& scope) { scope.setContext(name, values); });
}

bool Client::flush(int timeoutMs)
{
    const std::shared_ptr<Session> running = session();
    // With no session there is nothing to wait for, which counts as success.
    return !running || running->transport.flush(timeoutMs);
}

} // namespace crashreport
