#pragma once

#include "accesslog.h"
#include "democontent.h"
#include "demoservice.h"
#include "demolauncher.h"
#include "qtprinters.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

// The real vyrlauncher against the demo service: each test gets its own
// service (nginx on a free port, its own access log and switches) and its
// own launcher folders; the sample build is made once for the whole binary.
class EndToEndFixture : public ::testing::Test
{
protected:
    static constexpr int runTimeoutMs = 180000;

    void SetUp() override;
    void TearDown() override;

    DemoService& service() { return *m_service; }
    DemoLauncher& launcher() { return *m_launcher; }

    // Starts the launcher; the test fails at once when it cannot start.
    void start(const QStringList& arguments = {});
    // One start that refreshes every server and ends by itself
    // ("--exit-after-refresh"), with exit code 0.
    void refreshOnce(const QStringList& arguments = {});
    // SIGTERM, the orderly exit; the launcher must end with 0.
    void endOrderly();
    // The page has been told that the main server is ready to play.
    bool pageSaysReady() const;

    // The staging folder holds exactly the served build's client, and the
    // cache every file of its binary and prefetch indexes, by MD5; no
    // temporary file is left anywhere in the shared cache.
    void expectInstalled(DemoContent::Build build);

    // Replaces or adds keys of the launcher's product.ini, which the service
    // wrote at set-up: to point a service at another host.
    void overrideProductSettings(const QMap<QString, QString>& values);
    // The shared cache folder a cache move would have stored, as the next
    // start reads it.
    void storeCacheFolder(const QString& folder);
    // An envelope an earlier run could not send: crash reporting sends it as
    // soon as it starts.
    void plantPendingCrashReport();
    // The time the launcher logged the first line holding the text, or an
    // invalid time when it logged none.
    QDateTime loggedAt(const QString& text) const;

    // The service's requests after the ones seen by the last call.
    QList<AccessLog::Request> newRequests();

    // Every file below a folder with what would change when it is written:
    // inode, size, modification and change times.
    static QMap<QString, QString> snapshot(const QString& folder);
    static QStringList temporaryFiles(const QString& folder);

    // Presses "Play on <server>" in the fallback server list, a window of
    // the launcher process, through X input (xdotool): the last widget of the
    // server's row, at the right end of the window.
    void clickFallbackPlay();
    // What the fake client recorded: its events, one per line, and the
    // arguments it was started with (of the one client started so far).
    static QString clientEvents(const QString& recordsFolder);
    static QStringList clientArguments(const QString& recordsFolder);

    // Everything the launcher printed and logged in this test, every start.
    QByteArray printedAndLogged() const;

    // What a failed expectation should show: the launcher's last log lines.
    QString context() const;

private:
    QString m_folder;
    std::unique_ptr<DemoService> m_service;
    std::unique_ptr<DemoLauncher> m_launcher;
    int m_requestsSeen = 0;
};
