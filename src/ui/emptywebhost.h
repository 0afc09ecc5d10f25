#pragma once

#include <QString>
#include <QWidget>

// Stands where the web interface goes while this build has none: an empty
// widget with the host's signals and operations, "loaded" as soon as the
// event loop runs, so the window shows itself and the refresh cycle starts.
class EmptyWebHost : public QWidget
{
    Q_OBJECT

public:
    explicit EmptyWebHost(QWidget* parent = nullptr);

    void reload() {}
    void setStatusMessage(const QString&) {}
    void showErrorMessage(const QString&, const QString&, int) {}

signals:
    void loadFinished(bool ok);
    void ssoCodeReceived(QString message);
    void launcherVersionCheckFinished(bool updateFound, bool requiredUpdate);
};
