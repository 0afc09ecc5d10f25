#pragma once

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTextStream>

class QSslCertificate;
class QSslCipher;
class QSslSocket;

// Writes a text report about one TLS connection: the errors met, the peer's
// certificate and the cipher in use. Nothing is sent or read over the
// connection; certificate errors are passed over only so that the
// certificate can be described.
class SslConnector : public QObject
{
    Q_OBJECT

public:
    explicit SslConnector(QObject* parent = nullptr);

    void connectToHost(const QString& host, int port);
    QString getReport() const { return m_text; }

signals:
    // The report is complete: the connection came up or failed.
    void done();

private slots:
    void onEncrypted();
    void onError(QAbstractSocket::SocketError socketError);
    void onSslErrors(QList<QSslError> errors);

private:
    void writeLine(const QString& label, const QString& value);
    void writeNames(const QSslCertificate& certificate, bool issuer);
    void writeCertificate(const QSslCertificate& certificate);
    void writeCipher(const QSslCipher& cipher);

    QString m_text;
    QTextStream m_report;
    QSslSocket* m_socket = nullptr;
};
