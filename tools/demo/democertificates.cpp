/*
 * Calls the openssl program to make a short-lived authority and a server certificate signed by it.
 * ensure() runs the steps in a fixed order: extension file, authority, server key with its signing
 * request, signature. Each step runs only if those before it left the error text empty. The three
 * path methods name the files that stay in the folder afterwards; the authority's key and the
 * request are removed whatever the outcome.
 */
#include "democertificates.h"

#include "samplebuild.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

// With -nodes the key is written without a passphrase, so openssl never stops to ask for one.
QStringList newKey(const QString& keyFile)
{
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
            keyFile};
}

} // namespace

DemoCertificates::DemoCertificates(const QString& folder)
    : m_folder(folder)
{
}

QString DemoCertificates::caCertificatePath() const
{
    return m_folder + QStringLiteral("/demo-ca.pem");
}

QString DemoCertificates::serverCertificatePath() const
{
    return m_folder + QStringLiteral("/server.pem");
}

QString DemoCertificates::serverKeyPath() const
{
    return m_folder + QStringLiteral("/server.key");
}

QString DemoCertificates::ensure() const
{
    // All three must be there, because they only work as a set made in one go.
    if (QFile::exists(caCertificatePath()) && QFile::exists(serverCertificatePath()) && QFile::exists(serverKeyPath()))
        return QString();
    // A leftover from a broken run would not match the new authority. Everything in the folder
    // goes, so it must hold nothing else.
    QDir(m_folder).removeRecursively();
    if (!QDir().mkpath(m_folder))
        return QStringLiteral("cannot create ") + m_folder;
    // Closed to other users before the first key is written into it.
    QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString caKey = m_folder + QStringLiteral("/demo-ca.key");
    const QString request = m_folder + QStringLiteral("/server.csr");
    const QString extensions = m_folder + QStringLiteral("/server.ext");
    // Clients compare the host they connect to with subjectAltName, so both the address and the
    // name are listed.
    QString error = SampleBuild::writeFile(extensions, "basicConstraints=CA:FALSE\n"
                                                      "keyUsage=critical,digitalSignature\n"
                                                      "extendedKeyUsage=serverAuth\n"
                                                      "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    if (error.isEmpty()) {
        error = run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey(caKey)
                    + QStringList{QStringLiteral("-out"), caCertificatePath(), QStringLiteral("-days"),
                                  QStringLiteral("3650"), QStringLiteral("-subj"), QStringLiteral("/CN=Vyr demo CA"),
                                  QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                  QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    }
    if (error.isEmpty()) {
        error = run(QStringList{QStringLiteral("req")} + newKey(serverKeyPath())
                    + QStringList{QStringLiteral("-out"), request, QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
    }
    if (error.isEmpty()) {
        // The extensions come from the file, since signing doesn't take them from the request by
        // default. The explicit serial spares openssl a serial file.
        error = run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                     QStringLiteral("-CA"), caCertificatePath(), QStringLiteral("-CAkey"), caKey,
                     QStringLiteral("-set_serial"), QStringLiteral("2"), QStringLiteral("-days"), QStringLiteral("825"),
                     QStringLiteral("-extfile"), extensions, QStringLiteral("-out"), serverCertificatePath()});
    }
    QFile::remove(caKey);
    QFile::remove(request);
    // With this file gone the next ensure() starts afresh instead of taking the folder as
    // complete.
    if (!error.isEmpty())
        QFile::remove(serverCertificatePath());
    return error;
}

QString DemoCertificates::run(const QStringList& arguments) const
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() also returns false when openssl could not be started; the output is then
    // empty and the process's own error text is reported.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
    {
        const QString output = QString::fromLocal8Bit(openssl.readAll()).trimmed();
        return QStringLiteral("openssl %1 failed: %2").arg(arguments.first(), output.isEmpty() ? openssl.errorString() : output);
    }
    return QString();
}
