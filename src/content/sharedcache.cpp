/*
 * Runs the page's cache jobs through a ClientIntegrity that exists only between initialize() and
 * close(). Verify, purge and move do nothing outside that span. A refusal to start comes back as a
 * return value and becomes an error message at once, while progress and results arrive later
 * through signals. The numeric progress of indexing, verifying, purging and moving shares one
 * maximum and one timer, so a step must announce its range before its values can reach the page.
 */
#include "sharedcache.h"

#include "cacheusers.h"
#include "diagnostics.h"
#include "helpers.h"
#include "paths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QtDebug>

namespace {

// Blocks until the user answers, and returns an empty string on cancel. Links are not resolved, so
// a folder chosen through a link keeps the path the user saw.
QString askForFolder(const QString& title, const QString& startFolder)
{
    return QFileDialog::getExistingDirectory(nullptr, title, startFolder,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

} // namespace

SharedCache* SharedCache::instance()
{
    // Held by pointer and never deleted, so no destructor runs at exit, when other statics may
    // already be gone.
    static SharedCache* const sharedCache = new SharedCache;
    return sharedCache;
}

// An empty std::function tests false, which is how a caller gets the default for either argument
// on its own.
SharedCache::SharedCache(Clock clock, FolderChooser chooser, QObject* parent)
    : QObject(parent)
    , m_clock(clock ? std::move(clock) : Clock(monotonicMilliseconds))
    , m_chooseFolder(chooser ? std::move(chooser) : FolderChooser(askForFolder))
{
    // Read here and not in the initializer list: m_progressTimerStart is declared before m_clock,
    // so it is initialized before the clock exists.
    m_progressTimerStart = m_clock();
}

void SharedCache::initialize()
{
    emit setSharedCacheFolderName(Paths::getSharedCacheFolder());
    // The page may open the section again without closing it: the old
    // instance's work ends first, so two never touch the cache at once.
    if (m_clientIntegrity)
        close();

    // Must follow the close() above, which clears m_folderNotice and would wipe a notice set
    // earlier. The shown flag outlives close(), so a second opening sends no notice.
    const QString unavailable = Paths::unavailableStoredSharedCacheFolder();
    if (!unavailable.isEmpty() && !m_folderNoticeShown) {
        m_folderNoticeShown = true;
        const QString reason = Paths::unavailableStoredSharedCacheFolderReason();
        // Two cases: a folder that cannot be used at all names only itself and the reason, while
        // one that is merely unavailable also names the folder this run uses instead.
        m_folderNotice = Paths::sharedCacheFolderIsUnusable()
                             ? tr("The shared cache folder %1 cannot be used: %2.")
                                   .arg(QDir::toNativeSeparators(unavailable), reason)
                             : tr("The shared cache folder %1 is not available (%2), so this run uses %3.")
                                   .arg(QDir::toNativeSeparators(unavailable), reason,
                                        QDir::toNativeSeparators(Paths::getSharedCacheFolder()));
        // Sent before indexing starts, so the user sees it while the index is built. The final
        // status repeats it through withFolderNotice().
        emit updateCacheStatusMessage(m_folderNotice);
    }

    // Has no parent, so close() is what frees it.
    m_clientIntegrity = new ClientIntegrity(nullptr);
    ClientIntegrity* integrity = m_clientIntegrity;
    // The two stage notices go straight to the page with value 0. They bypass the throttle in
    // onProgressValueChanged(), which could swallow them.
    connect(integrity, &ClientIntegrity::purgeFileScanStarted, this,
            [this] { emit progressBarValue(0, tr("Scanning existing files")); });
    connect(integrity, &ClientIntegrity::purgeObsoleteFoldersStarted, this,
            [this] { emit progressBarValue(0, tr("Deleting obsolete folders")); });
    // The page learns that a step ended only from its last progress value.
    connect(integrity, &ClientIntegrity::purgeStopped, this, [this] {
        emit progressBarValue(1, tr("Purge stopped: files are being downloaded, unpacked or copied. Please try "
                                    "again when the updates have finished."));
    });
    connect(integrity, &ClientIntegrity::progressRangeChanged, this, &SharedCache::onProgressRangeChanged);
    connect(integrity, &ClientIntegrity::buildIndexProgressValueChanged, this,
            &SharedCache::onBuildIndexProgressValueChanged);
    connect(integrity, &ClientIntegrity::buildIndexFinished, this, &SharedCache::onBuildIndexFinished);
    connect(integrity, &ClientIntegrity::purgeProgressValueChanged, this, &SharedCache::onPurgeProgressValueChanged);
    connect(integrity, &ClientIntegrity::verifyProgressValueChanged, this,
            &SharedCache::onVerifyProgressValueChanged);
    connect(integrity, &ClientIntegrity::moveProgressValueChanged, this, &SharedCache::onMoveProgressValueChanged);
    connect(integrity, &ClientIntegrity::moveFinished, this, &SharedCache::onMoveFinished);
    // Comes last, so that no signal of the build can be emitted before its receiver is connected.
    integrity->buildIndex();
}

void SharedCache::verify()
{
    if (m_clientIntegrity)
        tellRefusal(m_clientIntegrity->verify());
}

void SharedCache::purge()
{
    if (m_clientIntegrity)
        tellRefusal(m_clientIntegrity->purge());
}

// Turns the result of verify() or purge() into a message where the user needs one. Without a
// default case, the compiler can warn when a new RunStart value is not handled here.
void SharedCache::tellRefusal(ClientIntegrity::RunStart start)
{
    switch (start) {
    case ClientIntegrity::RunStart::ContentTasksRunning:
        emit showErrorMessage(tr("Shared cache"),
                              tr("The shared cache cannot be verified or purged while files are being downloaded, "
                                 "unpacked or copied. Please try again when the updates have finished."),
                              0);
        break;
    case ClientIntegrity::RunStart::AlreadyRunning:
        emit showErrorMessage(tr("Shared cache"), tr("The shared cache is busy. Please wait until it has finished."),
                              0);
        break;
    case ClientIntegrity::RunStart::Started:
    case ClientIntegrity::RunStart::IndexNotReady: // the page's buttons are off then
    case ClientIntegrity::RunStart::Ended:
        break;
    }
}

void SharedCache::moveSharedCacheFolder()
{
    if (!m_clientIntegrity)
        return;
    qDebug() << "Opening move shared cache folder prompt";
    const QString currentFolder = Paths::getSharedCacheFolder();
    // A cancelled dialog is not singled out here: the answer is passed on, and the Cancelled
    // result below ends without a message.
    const QString answer = removeSlashTail(m_chooseFolder(tr("Select shared cache location"), currentFolder));

    switch (m_clientIntegrity->moveSharedCacheFolder(currentFolder, answer)) {
    case Success:
        // Shows the new folder before the outcome of the copying is known. If that fails,
        // onMoveFinished() puts the stored folder's name back.
        emit setSharedCacheFolderName(answer);
        break;
    case PermissionDenied:
        emit showErrorMessage(
            tr("Error"),
            tr("Cache folder does not exist, and could not be created at %1.\n\nShared cache directory can be "
               "changed, and folder permissions can be verified from the settings menu under Shared Cache.")
                .arg(QDir::toNativeSeparators(QFileInfo(answer).absoluteFilePath())),
            0);
        break;
    case Busy:
        emit showErrorMessage(tr("Error"),
                              tr("The shared cache cannot be moved while it is being verified, purged or moved, or "
                                 "while files are being downloaded, unpacked or copied. Please try again when they "
                                 "have finished."),
                              0);
        break;
    case GameClientsRunning:
        emit showErrorMessage(tr("Error"),
                              tr("The shared cache cannot be moved while the game is running. Please close every "
                                 "game client and try again."),
                              0);
        break;
    case Cancelled:
    case SameLocation:
        break;
    }
}

void SharedCache::onMoveFinished(bool stored)
{
    // On success the page already shows the new name, set when the move was accepted.
    if (stored)
        return;
    // Asks Paths again instead of remembering the old name, so the page shows the folder really in
    // use.
    const QString folder = Paths::getSharedCacheFolder();
    emit setSharedCacheFolderName(folder);
    emit showErrorMessage(tr("Error"),
                          tr("Not every file of the shared cache could be copied to the new folder, so it stays in "
                             "%1.")
                              .arg(QDir::toNativeSeparators(folder)),
                          0);
}

// May be called with nothing open: the notice is cleared, and the rest, the announcement included,
// is skipped.
void SharedCache::close()
{
    m_folderNotice.clear();
    if (!m_clientIntegrity)
        return;
    // Work is ended first, then deletion is left to the event loop, so a signal of this object
    // that is still being delivered can return into it. Clearing the pointer at once turns later
    // verify, purge and move calls into no-ops and lets initialize() start afresh.
    m_clientIntegrity->end();
    m_clientIntegrity->deleteLater();
    m_clientIntegrity = nullptr;
    CacheUsers::installed().announceServerListChange();
}

bool SharedCache::fixPermissions()
{
    return Diagnostics::fixPermissionsOfCacheFolder();
}

// Errors are checked before cancellation: with errorCount 2 and cancelled true, the page still
// gets the status and its buttons go off. A cancelled build without errors changes neither.
void SharedCache::onBuildIndexFinished(int combinedIndexSize, int errorCount, bool cancelled)
{
    if (errorCount != 0) {
        emit updateCacheStatusMessage(withFolderNotice(tr("Some indices were not available")));
        emit updateCacheButtonsState(false);
        return;
    }
    if (cancelled)
        return;
    emit updateCacheStatusMessage(withFolderNotice(tr("Combined index has %1 files").arg(combinedIndexSize)));
    emit updateCacheButtonsState(true);
}

// Puts the notice on a line above the status, since a later status message would otherwise replace
// it on the page.
QString SharedCache::withFolderNotice(const QString& status) const
{
    return m_folderNotice.isEmpty() ? status : m_folderNotice + QLatin1Char('\n') + status;
}

void SharedCache::restartProgressTimer()
{
    m_progressTimerStart = m_clock();
}

// Starts a new step. Restarting the timer means its first value is also held back until the
// interval has passed, unless it is already the last one.
void SharedCache::onProgressRangeChanged(int /*minimum*/, int maximum)
{
    m_progressMaximum = maximum;
    restartProgressTimer();
}

// All counted progress passes through here. Held-back values are dropped, not queued, as the next
// one carries a newer count.
void SharedCache::onProgressValueChanged(int value, QString message)
{
    // Without a positive maximum there is no fraction to show, and zero would be divided by.
    if (m_progressMaximum <= 0)
        return;
    // With a maximum of 1000, value 400 is dropped at 250 ms but sent as 0.4 at 251 ms. Value 1000
    // goes out as 1 at any time, so the page learns that the step ended.
    if (m_clock() - m_progressTimerStart > progressIntervalMs || value == m_progressMaximum) {
        // The casts matter: integer division would give 0 for each value below the maximum.
        emit progressBarValue(float(value) / float(m_progressMaximum), message);
        restartProgressTimer();
    }
}

void SharedCache::onBuildIndexProgressValueChanged(int value)
{
    onProgressValueChanged(value, tr("Parsing indices..."));
}

// The count in the text is the raw value, not a percentage. The text is built on each call, even
// when the throttle then drops it.
void SharedCache::onVerifyProgressValueChanged(int value, int corruptedFiles)
{
    onProgressValueChanged(value, tr("%1 index entries processed (%2 corrupt)").arg(value).arg(corruptedFiles));
}

void SharedCache::onPurgeProgressValueChanged(int value, int deletedFiles)
{
    onProgressValueChanged(value, tr("%1 files processed (%2 extra files deleted)").arg(value).arg(deletedFiles));
}

void SharedCache::onMoveProgressValueChanged(int value)
{
    onProgressValueChanged(value, tr("%1 files moved").arg(value));
}
