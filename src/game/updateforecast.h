#pragma once

#include "downloadfromindextask.h"
#include "index.h"
#include "task.h"
#include "updateprogress.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QString>

#include <memory>

class Downloader;

// The first step of a client update: what each stage is about to do, known
// before the first one starts, so the update's bar can share itself by it.
// The prefetch resources are named by an index that is itself one of the
// client's files: it is read from the cache when there, else fetched on its
// own (checked against its checksum, then kept in the cache, where its own
// download finds it) for the count. Then the cache is
// scanned for what both downloads lack, as each download will scan it.
//
// Always ends without error: what cannot be known is forecast as nothing,
// and the stages tell the bar their real work when they know it.
class UpdateForecast : public Task
{
    Q_OBJECT

public:
    // prefetchIndexEntry: the prefetch index's name in the binary index;
    // prefetchIndexName: the name its download gives it (the bundle's name).
    UpdateForecast(IndexPtr binaries, QString binariesBase, QString prefetchIndexEntry, QString prefetchIndexName,
                   QObject* parent = nullptr);
    ~UpdateForecast() override;

    void go() override;
    void cancel() override;
    void pause() override {}
    void resume() override {}

    // Valid once finished.
    UpdateProgress::Plan plan() const { return m_plan; }

    // A download's work as the bar prices it.
    static UpdateProgress::Work downloadWork(const DownloadFromIndexTask::Work& work);

private:
    void onPrefetchIndexFetched(Task* task);
    // Reads the prefetch index from text (empty: from the cached file),
    // keeps fetched text in the cache under storeAs, and scans the cache, on
    // the pool.
    void scan(const QByteArray& prefetchText, const QString& prefetchPath, const QString& storeAs);
    void onScanned();

    IndexPtr m_binaries;
    QString m_binariesBase;
    QString m_prefetchEntry;
    QString m_prefetchName;
    QPointer<Downloader> m_fetch;
    QFutureWatcher<UpdateProgress::Plan> m_scan;
    UpdateProgress::Plan m_plan{};
    bool m_cancelled = false;
};
