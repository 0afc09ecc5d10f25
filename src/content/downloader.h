#pragma once

#include "task.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslError>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches one address into memory with one HTTPS GET: the launcher's
// documents (version and option documents, patch information, indexes, chunk
// lists). Error codes: 0 success, 9 HTTP 401, 2 HTTP 404, 1 anything else
// (no HTTP status, another error status, a transfer that stalled).
// Redirects are not followed; a status the network layer passes as success
// is a success, and the owner checks the body.
class Downloader : public Task
{
    Q_OBJECT

public:
    explicit Downloader(const QUrl& url, QObject* parent = nullptr);
    ~Downloader() override;

    void go() override;
    void cancel() override {}
    void pause() override {}
    void resume() override {}

    QByteArray getContents() const { return m_contents; }
    QUrl getUrl() const { return m_url; }

    void setExpectedSize(quint64 size) { m_expectedSize = size; }
    void setProgressMessage(const QString& message) { m_progressMessage = message; }

    static QNetworkAccessManager* getManager();

    // A transfer that receives nothing for this long ends with an error.
    static void setTransferTimeout(int milliseconds);
    static int transferTimeout();

signals:
    // fraction from 0 to 1
    void progressUpdate(float fraction, const QString& message);

private slots:
    void getFinished(QNetworkReply* reply);
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    void issueRequest(const QList<QSslError>& expectedSslErrors = {});
    void askAboutCertificate();
    void logHandshakeFailure(QNetworkReply* reply) const;
    static int errorCodeFor(QNetworkReply* reply);

    QUrl m_url;
    QByteArray m_contents;
    quint64 m_expectedSize = 0;
    QString m_progressMessage;
    QPointer<QNetworkReply> m_reply;
    // Certificate errors put to the user once the failed reply has ended;
    // an "Ignore" repeats the request expecting exactly these errors.
    QList<QSslError> m_questionedSslErrors;
    QString m_handshakeErrorText;
    bool m_askedUser = false;
};
