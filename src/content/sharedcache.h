#pragma once

#include "clientintegrity.h"

#include <QObject>
#include <QString>

#include <functional>

// The application side of the page's shared-cache section: shows where the
// cache lives and how many files the combined index names, and lets the user
// verify, purge and move the cache. Owns one ClientIntegrity while the section
// is open and turns its signals into short texts and progress fractions.
class SharedCache : public QObject
{
    Q_OBJECT

public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;
    // Asks for a folder: title and starting folder in, the answer (empty when
    // cancelled) out.
    using FolderChooser = std::function<QString(const QString& title, const QString& startFolder)>;

    static SharedCache* instance();

    // Tests make their own; the launcher uses instance(). Empty functions take
    // the real clock and the folder dialog.
    explicit SharedCache(Clock clock = {}, FolderChooser chooser = {}, QObject* parent = nullptr);

    void initialize();
    // What the page's shared-cache status says first in the first opening of
    // the section in a run that could not use the stored folder (an unmounted
    // drive): that the default folder stands in for it. Empty otherwise, and
    // after that opening has closed.
    QString folderNotice() const { return m_folderNotice; }
    void verify();
    void purge();
    void moveSharedCacheFolder();
    void close();
    bool fixPermissions();

    // Progress reaches the page at most this often, and always at the end.
    static constexpr qint64 progressIntervalMs = 250;

signals:
    void progressBarValue(float value, QString message);
    void setSharedCacheFolderName(QString filename);
    void updateCacheStatusMessage(QString message);
    void updateCacheButtonsState(bool enabled);
    void showErrorMessage(QString title, QString message, int timeout);

public slots:
    void onBuildIndexFinished(int combinedIndexSize, int errorCount, bool cancelled);
    void onProgressRangeChanged(int minimum, int maximum);
    void onProgressValueChanged(int value, QString message);
    void onBuildIndexProgressValueChanged(int value);
    void onVerifyProgressValueChanged(int value, int corruptedFiles);
    void onPurgeProgressValueChanged(int value, int deletedFiles);
    void onMoveProgressValueChanged(int value);

private:
    void tellRefusal(ClientIntegrity::RunStart start);
    void onMoveFinished(bool stored);
    QString withFolderNotice(const QString& status) const;
    void restartProgressTimer();

    ClientIntegrity* m_clientIntegrity = nullptr;
    QString m_folderNotice;
    bool m_folderNoticeShown = false;
    int m_progressMaximum = 0;
    qint64 m_progressTimerStart = 0;
    Clock m_clock;
    FolderChooser m_chooseFolder;
};
