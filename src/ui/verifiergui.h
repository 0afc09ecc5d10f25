#pragma once

#include "clientintegrity.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;

// What one opening of the verify dialog does after the combined index.
enum VerifierGuiBehavior : int {
    PurgeOnly = 0,
    VerifyAndPurge = 1,
    VerifyAndPurgeAfterHuxMigration = 2,
};

// A small modal dialog that runs one maintenance pass over the shared cache
// and shows its progress: the combined index of every server's files, then a
// purge of what no index names, or first a checksum verification of every
// indexed file. The refresh cycle runs it after a cycle on request, after the
// native-layout migration and every 14 days.
class VerifierGui : public QDialog
{
    Q_OBJECT

public:
    VerifierGui(VerifierGuiBehavior behavior, QWidget* parent = nullptr);
    ~VerifierGui() override;

    // Nobody watches a run started with "exit-after-refresh": a pass that
    // stops short (an unreadable index) closes the dialog instead of waiting
    // for a click.
    void setUnattended(bool unattended) { m_unattended = unattended; }

    // Runs one pass modally, as the refresh cycle does. The periodic purge
    // is nobody's request: its dialog is shown only once the combined index
    // is complete, and a pass that cannot run whole is skipped and logged.
    static void run(VerifierGuiBehavior behavior, bool unattended);

    static QString headingText(VerifierGuiBehavior behavior);

signals:
    void corruptFile();

public slots:
    void onStatusUpdated(QString status);
    void onPurgeStatusUpdated(QString status);
    void onBuildIndexFinished(int combinedIndexSize, int errorCount, bool cancelled);
    void onBuildIndexProgressValueChanged(int value);
    void onProgressRangeChanged(int minimum, int maximum);
    void onVerifyProgressValueChanged(int processedEntries, int corruptedFiles);
    void onPurgeProgressValueChanged(int processedFiles, int deletedFiles);
    void onPurgeFinished();
    void onClose();

private:
    // How long a pass waits for content tasks that still run when its index
    // is complete, and how often it looks.
    static constexpr int contentTasksWaitMs = 10000;
    static constexpr int contentTasksPollMs = 20;

    void startPass();
    // True when the pass goes on after a complete index; false when it was
    // skipped or has already ended.
    bool waitForCompleteIndex();

    bool isQuietUntilIndexComplete() const { return m_behavior == PurgeOnly && m_quietUntilIndexComplete; }

    ClientIntegrity m_integrity;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_verifyLabel = nullptr;
    QLabel* m_purgeLabel = nullptr;
    QPushButton* m_closeButton = nullptr;
    QProgressBar* m_progressBar = nullptr;
    VerifierGuiBehavior m_behavior;
    bool m_unattended = false;
    bool m_quietUntilIndexComplete = false;
    bool m_indexFinished = false;
    bool m_passFinished = false;
    bool m_closed = false;
    QElapsedTimer m_contentTasksWait;
};
