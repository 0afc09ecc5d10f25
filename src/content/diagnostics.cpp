/*
 * Turns disk write failures and certificate errors into yes-or-no decisions, asking the user where
 * needed, and lists the hosts for a connection check. The prompter that asks and the functions
 * that supply settings can both be replaced; whatever is not installed falls back to the
 * launcher's own. Certificate answers are kept by host, port, errors and certificates, so a
 * repeated error is settled without a new box. Only one certificate question is open at a time: an
 * error that would need another is refused meanwhile, and work can be queued until the box closes.
 */
#include "diagnostics.h"

#include "config.h"
#include "connectionchecker.h"
#include "contenttelemetry.h"
#include "helpers.h"
#include "paths.h"
#include "settings.h"
#include "urls.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHash>
#include <QHostInfo>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QStorageInfo>
#include <QtDebug>

#include <algorithm>
#include <optional>

namespace {

// Below this many free bytes (1 GiB) the dialog adds a low-space paragraph.
constexpr qint64 lowDiskSpace = Q_INT64_C(1) << 30;

class MessageBoxPrompter : public Diagnostics::Prompter
{
public:
    Diagnostics::DiskWriteAnswer askDiskWrite(const QString& title, const QString& text) override
    {
        QMessageBox box(QMessageBox::Warning, title, text,
                        QMessageBox::Yes | QMessageBox::Retry | QMessageBox::Ignore);
        for (;;) {
            switch (box.exec()) {
            case QMessageBox::Yes: return Diagnostics::DiskWriteAnswer::FixPermissions;
            case QMessageBox::Retry: return Diagnostics::DiskWriteAnswer::Retry;
            case QMessageBox::Ignore: return Diagnostics::DiskWriteAnswer::Ignore;
            default: break; // no way out but the three answers
            }
        }
    }

    bool askIgnoreCertificateError(const QString& title, const QString& text) override
    {
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ignore | QMessageBox::Cancel);
        // Enter, Escape and closing the window all count as Cancel, so only a deliberate click on
        // Ignore accepts the certificate.
        box.setDefaultButton(QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
        return box.exec() == QMessageBox::Ignore;
    }
};

// Guards the three installed replacements below. It is not recursive, so no installed function may
// be called while it is held.
QMutex seamMutex;
// Not owned: whoever installs a prompter keeps it alive until it has been replaced and no question
// is using it.
Diagnostics::Prompter* installedPrompter = nullptr;
Diagnostics::Sources installedSources;
std::function<QStringList()> installedPatchInfoSource;

Diagnostics::Prompter* prompter()
{
    static MessageBoxPrompter messageBoxes;
    QMutexLocker lock(&seamMutex);
    return installedPrompter ? installedPrompter : &messageBoxes;
}

// Each default is a function rather than a value, so settings are read when a decision is made and
// later changes to them count.
Diagnostics::Sources launcherSources()
{
    Diagnostics::Sources sources;
    sources.sharedCacheFolder = [] { return Paths::getSharedCacheFolder(); };
    sources.ignoreCertificateErrors = [] { return Config::instance()->getIgnoreCertErrors(); };
    sources.isLauncherDomain = [](const QUrl& url) { return Settings::instance()->isLauncherDomain(url); };
    sources.landingPageUrl = [] { return Settings::instance()->getLandingPageUrl(QString()); };
    sources.contentBaseUrls = [] {
        return QStringList{Urls::clientVersionBase(), Urls::binariesBase(), Urls::resourcesBase()};
    };
    sources.patchInfoUrls = [] {
        std::function<QStringList()> source;
        {
            // The function is copied under the lock and called after it is released; otherwise a
            // source that itself calls setPatchInfoSource() would deadlock.
            QMutexLocker lock(&seamMutex);
            source = installedPatchInfoSource;
        }
        return source ? source() : QStringList();
    };
    sources.formatMemory = [](qint64 bytes) { return formatMemory(static_cast<long long>(bytes)); };
    return sources;
}

// The user's certificate answers, by address and the errors of the
// certificates they were given for, and the question being asked, if any.
// Main thread, like the questions.
QMutex answersMutex;
QHash<QString, bool> rememberedAnswers;
bool questionOpen = false;
// The QPointer becomes null when its object is destroyed, which lets work for a vanished context
// be dropped.
QList<QPair<QPointer<QObject>, std::function<void()>>> waitingForQuestion;

int defaultPortOf(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    return -1;
}

// An answer covers what the user was asked about: these errors of these
// certificates (by digest), on this host and port. A man in the middle who
// got one Ignore must not reuse it for a certificate of his own or on
// another port. No key when an error names no certificate: such an answer
// covers nothing beyond the call it was given in.
std::optional<QString> answerKey(const QString& url, const QList<QPair<int, QSslCertificate>>& errors)
{
    if (errors.isEmpty())
        return std::nullopt;
    QStringList parts;
    for (const auto& [kind, certificate] : errors) {
        if (certificate.isNull())
            return std::nullopt;
        parts.append(QString::number(kind) + QLatin1Char(':')
                     + QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex()));
    }
    // Sorted and without duplicates, the same set of errors gives the same key in whatever order
    // it was reported: B, A, A and A, B both become "A,B".
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    const QUrl address(url);
    return address.host(QUrl::FullyDecoded).toLower() + QLatin1Char('|')
           + QString::number(address.port(defaultPortOf(address))) + QLatin1Char('|') + parts.join(QLatin1Char(','));
}

QList<QPair<int, QSslCertificate>> concernsOf(const QList<QSslError>& errors)
{
    QList<QPair<int, QSslCertificate>> concerns;
    for (const QSslError& error : errors)
        concerns.append({int(error.error()), error.certificate()});
    return concerns;
}

// An empty result means there is no answer yet, which differs from a remembered false: a refusal
// is kept as well and is not asked about again.
std::optional<bool> rememberedAnswer(const std::optional<QString>& key)
{
    if (!key)
        return std::nullopt;
    QMutexLocker lock(&answersMutex);
    const auto it = rememberedAnswers.constFind(*key);
    if (it == rememberedAnswers.constEnd())
        return std::nullopt;
    return it.value();
}

void runWaitingForQuestion()
{
    QList<QPair<QPointer<QObject>, std::function<void()>>> waiting;
    {
        QMutexLocker lock(&answersMutex);
        // Taking the whole list in one swap empties it under the lock, so each entry is posted
        // once and work registered from now on waits for the next question.
        waiting.swap(waitingForQuestion);
    }
    for (const auto& [context, then] : waiting)
        if (context)
            QMetaObject::invokeMethod(context.data(), then, Qt::QueuedConnection);
}

} // namespace

void Diagnostics::setPrompter(Prompter* prompter)
{
    QMutexLocker lock(&seamMutex);
    installedPrompter = prompter;
}

void Diagnostics::setSources(const Sources& sources)
{
    QMutexLocker lock(&seamMutex);
    installedSources = sources;
}

void Diagnostics::setPatchInfoSource(std::function<QStringList()> source)
{
    QMutexLocker lock(&seamMutex);
    installedPatchInfoSource = std::move(source);
}

// Starts from the defaults and overlays each function that is installed, so a caller of
// setSources() may fill in just the ones it wants to replace. The result is a copy, which lets its
// functions be called without the lock.
Diagnostics::Sources Diagnostics::sources()
{
    Sources result = launcherSources();
    QMutexLocker lock(&seamMutex);
    auto take = [](auto& target, const auto& installed) {
        if (installed)
            target = installed;
    };
    take(result.sharedCacheFolder, installedSources.sharedCacheFolder);
    take(result.ignoreCertificateErrors, installedSources.ignoreCertificateErrors);
    take(result.isLauncherDomain, installedSources.isLauncherDomain);
    take(result.landingPageUrl, installedSources.landingPageUrl);
    take(result.contentBaseUrls, installedSources.contentBaseUrls);
    take(result.patchInfoUrls, installedSources.patchInfoUrls);
    take(result.formatMemory, installedSources.formatMemory);
    return result;
}

QString Diagnostics::diskWriteMessage(const QString& folder, const QString& volumeName, qint64 availableBytes)
{
    QString text = tr("There was an error writing a file to disk (see log for details).\n\n"
                      "If there are Vyr clients running they might prevent updating files.\n\n"
                      "This could be also be caused by incorrect file permissions. Do you want me to try to fix "
                      "permissions for the shared cache folder? (%1)")
                       .arg(QDir::toNativeSeparators(folder));
    // A negative size means unknown and adds nothing. With 536870912 bytes free (512 MiB) the
    // paragraph appears; with exactly 1073741824 it does not.
    if (availableBytes >= 0 && availableBytes < lowDiskSpace) {
        qInfo() << "diagnoseDiskWriteProblems disk space is low";
        text += QStringLiteral("\n\n")
                + tr("Disk space is low on %1 - only %2 free").arg(volumeName, sources().formatMemory(availableBytes));
    }
    return text;
}

// True stands for the answers that call for another attempt at the write, false for Ignore. The
// call blocks until the prompter has an answer.
bool Diagnostics::diagnoseDiskWriteProblems()
{
    const QString folder = sources().sharedCacheFolder();
    const QStorageInfo volume(folder);
    // A folder whose volume cannot be determined (it may not exist) gets no
    // word about free space rather than a wrong one.
    const qint64 available = volume.isValid() ? volume.bytesAvailable() : -1;
    const QString text = diskWriteMessage(folder, volume.displayName(), available);

    switch (prompter()->askDiskWrite(tr("Could not write file"), text)) {
    case DiskWriteAnswer::FixPermissions:
        qInfo() << "diagnoseDiskWriteProblems running fixPermissions";
        fixPermissionsOfCacheFolder();
        return true;
    case DiskWriteAnswer::Retry:
        qInfo() << "diagnoseDiskWriteProblems retrying";
        return true;
    case DiskWriteAnswer::Ignore:
        break;
    }
    qInfo() << "diagnoseDiskWriteProblems ignoring";
    return false;
}

bool Diagnostics::fixPermissionsOfCacheFolder()
{
    return false;
}

// Handled as a list of one. Without a certificate there is no key, so the answer holds for this
// call alone and the next such error asks again.
bool Diagnostics::shouldIgnoreCertificateError(int error, const QString& errorText, const QString& url,
                                               const QSslCertificate& certificate)
{
    return decideCertificateError(error, errorText, url, {{error, certificate}});
}

bool Diagnostics::shouldIgnoreCertificateErrors(const QList<QSslError>& errors, const QString& url)
{
    if (errors.isEmpty())
        return false;
    // The first error supplies the code and text that are shown and reported, while the key is
    // built from the whole list: the same first error with a further one behind it is a new
    // question.
    const QSslError& first = errors.first();
    return decideCertificateError(int(first.error()), first.errorString(), url, concernsOf(errors));
}

// Tries the cheapest ground first: the setting that ignores all errors, then, for launcher
// domains, a remembered answer, and last the user. An error on any other domain is refused without
// a question. Each outcome reaches the telemetry call at the end.
bool Diagnostics::decideCertificateError(int error, const QString& errorText, const QString& url,
                                         const QList<QPair<int, QSslCertificate>>& errors)
{
    const Sources from = sources();
    // This lookup blocks the calling thread. Its address serves the telemetry alone, so a failed
    // lookup leaves the address null and does not affect the decision.
    const QHostInfo lookup = QHostInfo::fromName(QUrl(url).host());
    const QHostAddress address = lookup.addresses().isEmpty() ? QHostAddress() : lookup.addresses().first();

    // Stays false when a setting or a remembered answer decides, so telemetry can tell a fresh
    // answer of the user from a reused one.
    bool prompted = false;
    bool ignore = false;
    if (from.ignoreCertificateErrors()) {
        ignore = true;
    } else if (from.isLauncherDomain(QUrl(url))) {
        const std::optional<QString> key = answerKey(url, errors);
        if (const std::optional<bool> remembered = rememberedAnswer(key)) {
            // Asked once about this certificate here: a box per failing
            // connection would ask the same question a hundred times.
            ignore = *remembered;
        } else if (certificateQuestionOpen()) {
            // Called from the open box's event loop: a second box on top of
            // it would be answered before the first.
            qWarning() << "Refusing a certificate error on" << url << "while another question is open";
        } else {
            {
                // The flag must be set before the box opens, because its event loop can lead back
                // into this function. The lock must be released by then too, or that inner call
                // would deadlock in rememberedAnswer().
                QMutexLocker lock(&answersMutex);
                questionOpen = true;
            }
            prompted = true;
            // Both texts go in through a single arg() call, which does not scan inserted text
            // again; with chained calls, a "%20" in the address could be taken for a placeholder.
            ignore = prompter()->askIgnoreCertificateError(
                tr("Certificate error"), tr("A certificate error has occurred:\n\n%1\n\n%2\n").arg(errorText, url));
            {
                // The question closes and its answer is stored under one lock, so no thread can
                // find the question closed and the answer still missing.
                QMutexLocker lock(&answersMutex);
                questionOpen = false;
                if (key)
                    rememberedAnswers.insert(*key, ignore);
            }
            // Runs after the block above has released answersMutex, which this call locks itself.
            // By now the queued work can find the new answer.
            runWaitingForQuestion();
        }
    }
    ContentTelemetry::certificateErrorOccurred(url, address, error, prompted, ignore);
    return ignore;
}

// Mirrors the first two conditions of decideCertificateError() and must change along with them.
// Remembered answers are not considered here.
bool Diagnostics::certificateErrorNeedsQuestion(const QString& url)
{
    const Sources from = sources();
    return !from.ignoreCertificateErrors() && from.isLauncherDomain(QUrl(url));
}

// Errors that yield no key count as unanswered, since no answer to them is ever stored.
bool Diagnostics::certificateErrorsNeedQuestion(const QList<QSslError>& errors, const QString& url)
{
    return certificateErrorNeedsQuestion(url) && !rememberedAnswer(answerKey(url, concernsOf(errors)));
}

bool Diagnostics::certificateQuestionOpen()
{
    QMutexLocker lock(&answersMutex);
    return questionOpen;
}

void Diagnostics::whenNoCertificateQuestion(QObject* context, std::function<void()> then)
{
    {
        QMutexLocker lock(&answersMutex);
        // Test and append share one lock. Were it released in between, the question could close at
        // that moment and the work would be left waiting for a later one.
        if (questionOpen) {
            waitingForQuestion.append({QPointer<QObject>(context), std::move(then)});
            return;
        }
    }
    // Posted even when no question is open, so `then` does not run before this function returns
    // and callers see the same order in both cases.
    QMetaObject::invokeMethod(context, std::move(then), Qt::QueuedConnection);
}

// Drops acceptances and refusals alike. A question open at this moment is not affected: its answer
// is still stored when the box closes.
void Diagnostics::forgetCertificateAnswers()
{
    QMutexLocker lock(&answersMutex);
    rememberedAnswers.clear();
}

namespace {

// The host of an address, with its port when the address names one other
// than HTTPS's own: a service configured on another port is checked where it
// listens ("[::1]:8443" keeps an IPv6 host apart from its port).
QString hostToCheck(const QString& address)
{
    const QUrl url(address);
    const QString host = url.host(QUrl::FullyDecoded);
    const int port = url.port();
    if (port < 0 || port == ConnectionChecker::defaultPort)
        return host;
    // host() returns an IPv6 address without brackets; a colon in it is what tells it from a name
    // or an IPv4 address.
    const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

} // namespace

// The landing page's host comes first and the rest keep their order. Duplicates are judged after
// shortening, so two addresses on one host and port give one entry, while another port on that
// host gives its own.
QStringList Diagnostics::getHostsToCheck()
{
    const Sources from = sources();
    QStringList hosts{hostToCheck(from.landingPageUrl())};
    const QStringList others = from.contentBaseUrls() + from.patchInfoUrls();
    for (const QString& address : others) {
        const QString host = hostToCheck(address);
        if (!hosts.contains(host))
            hosts.append(host);
    }
    return hosts;
}
