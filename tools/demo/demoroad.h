#pragma once

#include "democontent.h"
#include "demolauncher.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class DemoService;

// The launcher's road through the demo, as it happens: the server refreshed
// and ready, what it downloaded (from the service's access log), the client
// installed (the staging folder checked against the served build), the
// client started and ended with its exit code (from the page, and from the
// fake client's own record). Each step is printed once, when it is reached.
class DemoRoad : public QObject
{
    Q_OBJECT

public:
    enum Step { Refreshed = 1, Downloaded = 2, Installed = 4, ClientStarted = 8, ClientExited = 16, AllReady = 32 };
    static constexpr int wholeRoad = Refreshed | Downloaded | Installed | ClientStarted | ClientExited | AllReady;

    DemoRoad(const DemoService& service, const DemoLauncher& run, DemoContent::Build served,
             std::function<void(const QString&)> print, QObject* parent = nullptr);

    int reached() const { return m_reached; }
    bool clientExited() const { return m_reached & ClientExited; }
    // The client has exited and every listed server is ready: nothing more to wait for.
    bool ended() const { return clientExited() && (m_reached & AllReady); }
    // The steps not reached, named for the user.
    QStringList missing() const;

private:
    void onPageEvent(const DemoLauncher::PageEvent& event);
    void onReady(const QString& build);
    void reportDownloads();
    void reportInstall();
    QString clientExitCode(const QString& pageExitCode) const;
    void reach(Step step, const QString& text);

    const DemoService& m_service;
    const DemoLauncher& m_run;
    DemoContent::Build m_served;
    std::function<void(const QString&)> m_print;
    QString m_build;
    QStringList m_listed;
    QSet<QString> m_ready;
    int m_reached = 0;
};
