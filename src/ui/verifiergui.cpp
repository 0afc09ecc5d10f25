/*
 * Takes the shared cache through an index build and then a verify or purge pass, showing the
 * progress in a dialog. The constructor starts the build, onBuildIndexFinished decides whether a
 * pass may follow, startPass begins it and onPurgeFinished ends it. m_indexFinished,
 * m_passFinished and m_closed record how far this has come and are what the wait, the retry and
 * the close button go by. run() holds the dialog back until the index is done and shows it only if
 * nothing has closed it by then.
 */
#include "verifiergui.h"

#include "helpers.h"
#include "servers.h"

#include <QEventLoop>
#include <QTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtDebug>

VerifierGui::VerifierGui(VerifierGuiBehavior behavior, QWidget* parent)
    : QDialog(parent)
    , m_integrity(nullptr)
    , m_behavior(behavior)
{
    setMinimumWidth(400);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Appearing must not take the keyboard focus from the window the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);

    auto* heading = new QLabel(headingText(behavior), this);
    heading->setWordWrap(true);
    m_statusLabel = new QLabel(this);
    m_progressBar = new QProgressBar(this);
    m_verifyLabel = new QLabel(this);
    m_purgeLabel = new QLabel(this);
    m_closeButton = new QPushButton(tr("Close"), this);
    connect(m_closeButton, &QPushButton::clicked, this, &VerifierGui::onClose);
    // accept() and reject() both emit finished, even on a dialog not shown yet, so this one flag
    // covers every way of closing.
    connect(this, &QDialog::finished, this, [this] { m_closed = true; });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_closeButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(m_statusLabel);
    layout->addWidget(m_progressBar);
    layout->addWidget(m_verifyLabel);
    layout->addWidget(m_purgeLabel);
    layout->addLayout(buttons);

    fixShadow(this);

    connect(&m_integrity, &ClientIntegrity::purgeFileScanStarted, this,
            [this] { m_purgeLabel->setText(tr("Scanning existing files")); });
    connect(&m_integrity, &ClientIntegrity::purgeObsoleteFoldersStarted, this,
            [this] { m_purgeLabel->setText(tr("Deleting obsolete folders")); });
    connect(&m_integrity, &ClientIntegrity::progressRangeChanged, this, &VerifierGui::onProgressRangeChanged);
    connect(&m_integrity, &ClientIntegrity::buildIndexProgressValueChanged, this,
            &VerifierGui::onBuildIndexProgressValueChanged);
    connect(&m_integrity, &ClientIntegrity::buildIndexFinished, this, &VerifierGui::onBuildIndexFinished);
    connect(&m_integrity, &ClientIntegrity::purgeProgressValueChanged, this,
            &VerifierGui::onPurgeProgressValueChanged);
    connect(&m_integrity, &ClientIntegrity::purgeFinished, this, &VerifierGui::onPurgeFinished);
    connect(&m_integrity, &ClientIntegrity::verifyProgressValueChanged, this,
            &VerifierGui::onVerifyProgressValueChanged);

    // The build starts last, once all its signals are connected and the widgets their handlers
    // write to exist.
    m_statusLabel->setText(tr("Parsing indices..."));
    m_integrity.buildIndex();
}

VerifierGui::~VerifierGui() = default;

void VerifierGui::run(VerifierGuiBehavior behavior, bool unattended)
{
    VerifierGui dialog(behavior);
    dialog.setUnattended(unattended);
    dialog.m_quietUntilIndexComplete = true;
    // False means the dialog was closed during the wait, for instance over a partial index; exec()
    // would show it again with nothing left to close it by itself.
    if (!dialog.waitForCompleteIndex())
        return;
    dialog.exec();
}

bool VerifierGui::waitForCompleteIndex()
{
    if (isQuietUntilIndexComplete() && !m_indexFinished) {
        QEventLoop loop;
        // Queued, so that the loop ends only after onBuildIndexFinished, connected earlier, has
        // run through; if that closed the dialog, m_closed is already set when it is read below.
        connect(&m_integrity, &ClientIntegrity::buildIndexFinished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        connect(this, &QDialog::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        loop.exec();
    }
    return !m_closed;
}

QString VerifierGui::headingText(VerifierGuiBehavior behavior)
{
    if (behavior == PurgeOnly)
        return tr("Purging extra files from the shared cache.");
    return tr("Verify integrity of downloaded files and purge extra files");
}

void VerifierGui::onStatusUpdated(QString status)
{
    m_statusLabel->setText(status);
}

void VerifierGui::onPurgeStatusUpdated(QString status)
{
    m_purgeLabel->setText(status);
}

void VerifierGui::onProgressRangeChanged(int minimum, int maximum)
{
    // One bar serves the index build and the pass after it, so the range has to change with the
    // phase: at a range of 0 to 200, a value of 50 fills a quarter.
    m_progressBar->setRange(minimum, maximum);
}

void VerifierGui::onBuildIndexProgressValueChanged(int value)
{
    m_progressBar->setValue(value);
}

void VerifierGui::onVerifyProgressValueChanged(int processedEntries, int corruptedFiles)
{
    m_progressBar->setValue(processedEntries);
    m_verifyLabel->setText(tr("%1 index entries processed (%2 corrupt)").arg(processedEntries).arg(corruptedFiles));
}

void VerifierGui::onPurgeProgressValueChanged(int processedFiles, int deletedFiles)
{
    m_progressBar->setValue(processedFiles);
    m_purgeLabel->setText(tr("%1 files processed (%2 extra files deleted)").arg(processedFiles).arg(deletedFiles));
}

void VerifierGui::onBuildIndexFinished(int combinedIndexSize, int errorCount, bool cancelled)
{
    // Set before any branch below can close the dialog or return, since waitForCompleteIndex must
    // not start waiting for a signal that has already come.
    m_indexFinished = true;
    m_statusLabel->setText(tr("Combined index has %1 files").arg(combinedIndexSize));
    // Errors are looked at before cancellation, so a build that has both ends here, with the
    // message and without a pass.
    if (errorCount != 0) {
        // Deleting on the strength of a partial index would remove the files
        // of the server whose index could not be read.
        m_statusLabel->setText(tr("Some indices were not available"));
        // The bar stood for parsing the indexes; left full it reads as a
        // pass that succeeded.
        m_progressBar->hide();
        // With nobody to read the message the dialog closes; otherwise it stays open with it until
        // the user closes it.
        if (m_unattended || isQuietUntilIndexComplete()) {
            qInfo() << "Some indices were not available: nothing verified or purged";
            accept();
        }
        return;
    }
    if (cancelled) {
        // A hidden dialog has no button to press, so it must close itself here to end the wait in
        // run().
        if (isQuietUntilIndexComplete())
            reject();
        return;
    }
    // Started here and not in startPass, which calls itself again while it waits: a restart on
    // each try would keep the limit from ever being reached.
    m_contentTasksWait.start();
    startPass();
}

void VerifierGui::startPass()
{
    // The dialog may have been closed between two tries; a pass must not begin after that.
    if (m_closed)
        return;
    // An update that has just ended may still have its last copies on the
    // pool: the pass waits for them to end rather than be refused beside
    // them, but not for work that goes on for long.
    if (ClientIntegrity::contentTasksRunning() && m_contentTasksWait.isValid()
        && !m_contentTasksWait.hasExpired(contentTasksWaitMs)) {
        // The timer is bound to this dialog, so a pending try is dropped when the dialog is
        // destroyed. Once the limit has passed, the pass is attempted even beside running tasks,
        // and the result of the start decides.
        QTimer::singleShot(contentTasksPollMs, this, &VerifierGui::startPass);
        return;
    }
    ClientIntegrity::RunStart start;
    // Every behavior but PurgeOnly verifies; either way onPurgeFinished marks the end of the pass.
    if (m_behavior != PurgeOnly) {
        m_closeButton->setText(tr("Cancel"));
        start = m_integrity.verify();
    } else {
        start = m_integrity.purge();
    }
    // A pass that cannot start sends no purgeFinished; without this the modal
    // dialog would wait for it for ever.
    if (start != ClientIntegrity::RunStart::Started) {
        qInfo() << "The shared cache pass did not start:" << static_cast<int>(start);
        m_closeButton->setText(tr("Close"));
        // In a quiet run this can happen before exec(); m_closed then keeps run() from showing the
        // dialog at all.
        accept();
    }
}

void VerifierGui::onPurgeFinished()
{
    // From here on the button only closes the dialog; before, onClose also ends the work.
    m_passFinished = true;
    m_closeButton->setText(tr("Close"));
    // A pass the user asked for ends on its counts until the user has read
    // them; the other passes are maintenance and close by themselves.
    if (m_behavior == VerifyAndPurge && !m_unattended)
        return;
    accept();
}

void VerifierGui::onClose()
{
    if (m_passFinished) {
        accept();
        return;
    }
    m_integrity.end();
    // Has listeners such as SimpleGui rebuild their rows after work was broken off; a pass that
    // ran to its end does not emit this here.
    emit Servers::instance()->serverListChanged();
    accept();
}
