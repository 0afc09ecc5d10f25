/*
 * Turns the launcher's page events into printed progress lines and a mask of reached steps. When
 * the main server becomes playable, the handler also reads the service's access log and compares
 * the staging folder with the served build, so those figures come from log and disk rather than
 * from the page. Steps pass through one function that sets the bit and prints the first time only;
 * other notices are printed as often as they occur.
 */
#include "demoroad.h"

#include "accesslog.h"
#include "demoservice.h"

#include <QDir>
#include <QFile>

namespace {

// Counts in decimal megabytes with one digit, so 6800000 gives "6.8 MB"; used for the size and for
// the rate per second.
QString megabytes(double bytes)
{
    return QString::number(bytes / 1e6, 'f', 1) + QStringLiteral(" MB");
}

// The last line the fake client wrote about itself: "exit N", "signal N" or
// "SIGTERM" followed by "exit N".
QString lastClientEvent(const QString& recordsFolder)
{
    // QDir::Time sorts the newest first, so first() is the record that was written to last.
    const QFileInfoList records =
        QDir(recordsFolder).entryInfoList({QStringLiteral("*.events")}, QDir::Files, QDir::Time);
    if (records.isEmpty())
        return QString();
    QFile file(records.first().absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // split() yields at least one element even for an empty file, so last() is valid and the
    // result is an empty string, the same as with no record.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    return QString::fromUtf8(lines.last()).trimmed();
}

// The files by cachedName, whether they came alone or out of a bundle.
int cachedFileCount(const QString& resFilesFolder)
{
    int count = 0;
    // Only folders with two-character names count, and only the files directly inside them.
    for (const QString& folder : QDir(resFilesFolder).entryList({QStringLiteral("??")}, QDir::Dirs))
        count += QDir(resFilesFolder + QLatin1Char('/') + folder).entryList(QDir::Files).size();
    return count;
}

} // namespace

DemoRoad::DemoRoad(const DemoService& service, const DemoLauncher& run, DemoContent::Build served,
                   std::function<void(const QString&)> print, QObject* parent)
    : QObject(parent)
    , m_service(service)
    , m_run(run)
    , m_served(served)
    , m_print(std::move(print))
{
    // Service and launcher are kept as references, so both must outlive this object. Naming this
    // object as the receiver ends the connection when it is destroyed.
    connect(&run, &DemoLauncher::pageEvent, this, &DemoRoad::onPageEvent);
}

QStringList DemoRoad::missing() const
{
    QStringList names;
    const std::pair<Step, const char*> steps[] = {
        {Refreshed, "server refreshed"}, {Downloaded, "files downloaded"}, {Installed, "client installed"},
        {ClientStarted, "client started"}, {ClientExited, "client exited"}, {AllReady, "every listed server ready"}};
    // With a mask of 3, for example, the first two names are left out and the list begins with
    // "client installed".
    for (const auto& [step, name] : steps) {
        if (!(m_reached & step))
            names.append(QLatin1String(name));
    }
    return names;
}

void DemoRoad::reach(Step step, const QString& text)
{
    if (m_reached & step)
        return;
    // The bit is set before the callback runs, so a callback that asks reached() or ended()
    // already sees the new step.
    m_reached |= step;
    m_print(text);
}

void DemoRoad::onPageEvent(const DemoLauncher::PageEvent& event)
{
    const QString key = DemoContent::serverKey();
    if (event.name == QLatin1String("servers")) {
        m_print(QStringLiteral("page ready: the launcher lists the servers %1").arg(event.value(QStringLiteral("list"))));
        m_listed = event.value(QStringLiteral("list")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    } else if (event.name == QLatin1String("playable")
               && event.value(QStringLiteral("value")) == QLatin1String("true")) {
        // Servers are only added here: a later event with the value false matches no branch and
        // takes nothing back.
        m_ready.insert(event.value(QStringLiteral("server")));
        // The build comes from an earlier clientversion event; until one arrives it is empty and
        // onReady() prints "?".
        if (event.value(QStringLiteral("server")) == key)
            onReady(m_build);
        // An empty set is contained in every set, so without the first test the step would be
        // reached before the list is known. With a and b listed, ready {a} is not enough and {a,
        // b} is.
        if (!m_listed.isEmpty() && m_ready.contains(QSet<QString>(m_listed.begin(), m_listed.end())))
            reach(AllReady, QStringLiteral("every listed server is ready: %1").arg(m_listed.join(QStringLiteral(", "))));
    } else if (event.name == QLatin1String("clientversion") && event.value(QStringLiteral("server")) == key) {
        m_build = event.value(QStringLiteral("build"));
    } else if (event.name == QLatin1String("play")) {
        m_print(QStringLiteral("the page presses Play for %1").arg(event.value(QStringLiteral("server"))));
    } else if (event.name == QLatin1String("process") && event.value(QStringLiteral("running")) == QLatin1String("true")) {
        reach(ClientStarted, QStringLiteral("client started on %1 for user %2")
                                 .arg(event.value(QStringLiteral("server")), event.value(QStringLiteral("username"))));
    } else if (event.name == QLatin1String("process")) {
        // The branch before took running=true, so any other process event counts as the client's
        // end.
        reach(ClientExited, QStringLiteral("client exited with code %1 (the page was told: crashed %2, exit code %3)")
                                .arg(clientExitCode(event.value(QStringLiteral("exitCode"))),
                                     event.value(QStringLiteral("crashed")), event.value(QStringLiteral("exitCode"))));
    } else if (event.name == QLatin1String("error")) {
        m_print(QStringLiteral("the page shows a notice: %1").arg(event.value(QStringLiteral("message")).simplified()));
    } else if (event.name == QLatin1String("update")) {
        m_print(QStringLiteral("launcher update %1: %2")
                    .arg(event.value(QStringLiteral("version")), event.value(QStringLiteral("stage"))));
    }
}

void DemoRoad::onReady(const QString& build)
{
    reach(Refreshed, QStringLiteral("server refreshed: %1 is ready with client build %2")
                         .arg(DemoContent::serverKey(), build.isEmpty() ? QStringLiteral("?") : build));
    // Both run at each ready event of the main server, so an install that differed at first can
    // still reach its step later.
    reportDownloads();
    reportInstall();
}

void DemoRoad::reportDownloads()
{
    int files = 0;
    int chunks = 0;
    int refused = 0;
    qint64 bytes = 0;
    double first = 0;
    double last = 0;
    for (const AccessLog::Request& request : m_service.requests()) {
        if (!request.isContent())
            continue;
        if (request.status != 200) {
            ++refused;
            continue;
        }
        (request.isBundlePart() ? chunks : files) += 1;
        bytes += request.bytes;
        // The logged time is the end of a request. One that ended at 10.0 after 2.0 s and one that
        // ended at 12.5 after 1.0 s span 8.0 to 12.5, thus 4.5 s with overlaps counted once.
        const double began = request.time - request.duration;
        first = first == 0 ? began : qMin(first, began);
        last = qMax(last, request.time);
    }
    // Returning here leaves the Downloaded bit unset, so missing() still names that step.
    if (bytes == 0) {
        m_print(QStringLiteral("nothing was downloaded: the cache held the whole build already"));
        return;
    }
    // At least a millisecond, so that the rate below never divides by zero.
    const double seconds = qMax(last - first, 0.001);
    // What was fetched, in the words a player reads: "6.8 MB in 8 bundle
    // chunks and 3 files".
    QStringList parts;
    if (chunks > 0)
        parts.append(QStringLiteral("%1 bundle chunk%2").arg(chunks).arg(chunks == 1 ? "" : "s"));
    if (files > 0)
        parts.append(QStringLiteral("%1 file%2").arg(files).arg(files == 1 ? "" : "s"));
    QString text = QStringLiteral("downloaded %1 in %2 (%3 s, %4/s)")
                       .arg(megabytes(double(bytes)), parts.join(QStringLiteral(" and ")),
                            QString::number(seconds, 'f', 2), megabytes(bytes / seconds));
    if (refused > 0)
        text += QStringLiteral(", after %1 failed answers").arg(refused);
    text += QStringLiteral("; %1 files in the cache").arg(cachedFileCount(m_run.resFilesFolder()));
    reach(Downloaded, text);
}

void DemoRoad::reportInstall()
{
    const SampleClientBuild build = DemoContent::clientBuild(m_served);
    const QString staging = m_run.stagingFolder(DemoContent::serverKey());
    // Only a staging folder without differences reaches the step; otherwise the first five are
    // printed and the bit stays unset.
    const QStringList differences = build.installDifferences(staging);
    if (!differences.isEmpty()) {
        m_print(QStringLiteral("the staging folder %1 differs from build %2: %3")
                    .arg(staging, build.build, QStringList(differences.mid(0, 5)).join(QStringLiteral("; "))));
        return;
    }
    reach(Installed, QStringLiteral("client installed: the %1 files of build %2 in %3 match the served build (MD5)")
                         .arg(build.binaries.size())
                         .arg(build.build, staging));
}

QString DemoRoad::clientExitCode(const QString& pageExitCode) const
{
    // The client's own record goes first: "exit 3" gives "3" and "signal 9" gives "of signal 9".
    // With no record, or another last line, the page's code is used.
    const QString event = lastClientEvent(m_run.clientRecordsFolder());
    if (event.startsWith(QLatin1String("exit ")))
        return event.mid(5);
    if (event.startsWith(QLatin1String("signal ")))
        return QStringLiteral("of signal ") + event.mid(7);
    return pageExitCode;
}
