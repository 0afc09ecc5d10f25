#pragma once

#include <QObject>
#include <QString>
#include <QUrlQuery>

class QNetworkAccessManager;
class QNetworkReply;

// Sends the one page-view hit of a run, with the machine's operating-system
// details, to the analytics service, and holds the run's analytics session id.
class GoogleAnalyticsEventLogger : public QObject
{
    Q_OBJECT

public:
    static GoogleAnalyticsEventLogger* instance();

    // Posts the hit and returns at once; the answer is only logged.
    void sendSystemInformation();
    QString getSessionId() const { return m_sessionId; }

    // The hit's form fields in their order; the time is milliseconds since the epoch.
    QUrlQuery systemInformationForm(qint64 nowMsecs) const;

public slots:
    void checkReply(QNetworkReply* reply);

private:
    explicit GoogleAnalyticsEventLogger(QObject* parent = nullptr);
    // At the application's end: the network manager carries the hit and keeps
    // its connection open on a thread of its own, which must not run on while
    // the process's statics go.
    static void endInstance();

    QNetworkAccessManager* m_networkAccessManager = nullptr;
    QString m_sessionId;

    static GoogleAnalyticsEventLogger* s_instance;
};
