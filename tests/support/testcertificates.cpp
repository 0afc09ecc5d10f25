/*
 * Creates a set of TLS certificates with the openssl command line tool, once per test root, and
 * loads pairs from it for test servers. The accessors go through folder(), which makes the set
 * when it is incomplete. The set is built in a temporary folder and renamed into place, so another
 * process sees it whole or not at all. trustTestCa() then makes both the launcher's settings and
 * Qt's default configuration accept the test CA. A failed openssl run or an unreadable file aborts
 * the process.
 */
#include "testcertificates.h"

#include "productsettings.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QSettings>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <cstdlib>

namespace {

// Keeps the threads of one process apart; between processes the rename in generate() decides.
QMutex generationMutex;

[[noreturn]] void fail(const QString& what)
{
    std::fprintf(stderr, "TestCertificates: %s\n", qPrintable(what));
    std::abort();
}

void runOpenssl(const QString& workFolder, const QStringList& arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(workFolder);
    // openssl explains its errors on stderr; merging the channels brings that text into the
    // failure message.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when openssl could not be started, so a missing tool ends up
    // here as well.
    if (!openssl.waitForFinished(120000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        fail(QStringLiteral("openssl %1 failed: %2")
                 .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(openssl.readAll())));
}

void writeFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        fail(QStringLiteral("cannot write %1").arg(path));
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(path));
    return file.readAll();
}

// "-nodes" leaves the key without a passphrase, so loadPair() can read it without asking. The key
// type has to match the QSsl::Ec given there.
QStringList newKey(const QString& keyFile)
{
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
            keyFile};
}

// Writes name.key and name.pem into the work folder. CA:TRUE and keyCertSign are what allow the
// certificate to sign those from makeServer().
void makeCa(const QString& work, const QString& name, const QString& commonName)
{
    runOpenssl(work, QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
                         + newKey(name + QStringLiteral(".key"))
                         + QStringList{QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-days"),
                                       QStringLiteral("3650"), QStringLiteral("-subj"),
                                       QStringLiteral("/CN=") + commonName, QStringLiteral("-addext"),
                                       QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                                       QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

// Works in two steps, a signing request and then the CA's signature. The extensions are given at
// the second step because openssl does not copy them from a request by default. `extensions` and
// `ca` name files relative to the work folder, so both must exist there already.
void makeServer(const QString& work, const QString& name, const QString& ca,
                const QString& extensions = QStringLiteral("server.ext"),
                const QString& commonName = QStringLiteral("127.0.0.1"), const QString& days = QStringLiteral("3650"))
{
    runOpenssl(work, QStringList{QStringLiteral("req")} + newKey(name + QStringLiteral(".key"))
                         + QStringList{QStringLiteral("-out"), name + QStringLiteral(".csr"), QStringLiteral("-subj"),
                                       QStringLiteral("/CN=") + commonName});
    // Setting the serial here spares a serial file next to the CA. The widening to qint64 comes
    // before the addition, because a large rand() result plus 1000 could overflow an int.
    runOpenssl(work, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                      name + QStringLiteral(".csr"), QStringLiteral("-CA"), ca + QStringLiteral(".pem"),
                      QStringLiteral("-CAkey"), ca + QStringLiteral(".key"), QStringLiteral("-set_serial"),
                      QString::number(qint64(std::rand()) + 1000), QStringLiteral("-days"), days,
                      QStringLiteral("-extfile"), extensions, QStringLiteral("-out"),
                      name + QStringLiteral(".pem")});
}

// Made last: its presence says the folder is complete.
const QString lastMade = QStringLiteral("selfsigned2.pem");

// Carries the right host names, so what a client has left to object to is the missing trust.
void makeSelfSigned(const QString& work, const QString& name)
{
    runOpenssl(work, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey(name + QStringLiteral(".key"))
                         + QStringList{QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-days"),
                                       QStringLiteral("3650"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
}

void generate(const QString& target)
{
    if (QFile::exists(target))
        QDir(target).removeRecursively(); // from an older set, without the newer certificates
    // QTemporaryDir does not create missing parent folders.
    QDir().mkpath(QFileInfo(target).absolutePath());
    // Made next to the target so that the final rename stays on one file system.
    QTemporaryDir work(target + QStringLiteral("-XXXXXX"));
    if (!work.isValid())
        fail(QStringLiteral("cannot make a folder next to %1").arg(target));
    const QString path = work.path();
    // Has to be written before the first makeServer(), which uses server.ext by default.
    writeFile(path + QStringLiteral("/server.ext"),
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n");
    makeCa(path, QStringLiteral("ca"), QStringLiteral("Vyr Test CA"));
    makeServer(path, QStringLiteral("server"), QStringLiteral("ca"));
    writeFile(path + QStringLiteral("/wronghost.ext"),
              "subjectAltName=DNS:wrong-host.invalid\n"
              "basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n");
    makeServer(path, QStringLiteral("wronghost"), QStringLiteral("ca"), QStringLiteral("wronghost.ext"),
               QStringLiteral("wrong-host.invalid"));
    // This CA is not the one trustTestCa() adds; the certificate it signs is otherwise made like
    // the "server" one.
    makeCa(path, QStringLiteral("rogue-ca"), QStringLiteral("Untrusted Test CA"));
    makeServer(path, QStringLiteral("untrusted"), QStringLiteral("rogue-ca"));
    // Valid until a day before it was made.
    makeServer(path, QStringLiteral("expired"), QStringLiteral("ca"), QStringLiteral("server.ext"),
               QStringLiteral("127.0.0.1"), QStringLiteral("-1"));
    makeSelfSigned(path, QStringLiteral("selfsigned"));
    // A certificate added to the set must be made after this one and named in lastMade. Otherwise
    // a folder left by an earlier run passes for complete, and loading the new certificate aborts.
    makeSelfSigned(path, QStringLiteral("selfsigned2"));
    // A parent and a child process may race here; the first rename wins and
    // the loser's folder is thrown away with its QTemporaryDir.
    if (QDir().rename(path, target))
        work.setAutoRemove(false);
    else if (!QFile::exists(target + QStringLiteral("/") + lastMade))
        fail(QStringLiteral("cannot move certificates to %1").arg(target));
}

TestCertificates::Pair loadPair(const QString& folder, const QString& name)
{
    TestCertificates::Pair pair;
    pair.certificatePath = folder + QLatin1Char('/') + name + QStringLiteral(".pem");
    pair.keyPath = folder + QLatin1Char('/') + name + QStringLiteral(".key");
    pair.certificate = QSslCertificate(readFile(pair.certificatePath), QSsl::Pem);
    pair.key = QSslKey(readFile(pair.keyPath), QSsl::Ec, QSsl::Pem);
    // Missing files have already aborted in readFile(); this catches contents that do not parse as
    // a certificate or an EC key.
    if (pair.certificate.isNull() || pair.key.isNull())
        fail(QStringLiteral("cannot load %1").arg(pair.certificatePath));
    return pair;
}

} // namespace

QString TestCertificates::folder()
{
    const QString target = TestEnvironment::root() + QStringLiteral("/tls");
    // Held through the whole generation, so a second thread waits and then finds the finished set.
    QMutexLocker lock(&generationMutex);
    if (!QFile::exists(target + QLatin1Char('/') + lastMade))
        generate(target);
    return target;
}

QString TestCertificates::caCertificatePath()
{
    return folder() + QStringLiteral("/ca.pem");
}

QSslCertificate TestCertificates::caCertificate()
{
    return QSslCertificate(readFile(caCertificatePath()), QSsl::Pem);
}

TestCertificates::Pair TestCertificates::trustedServer()
{
    return loadPair(folder(), QStringLiteral("server"));
}

TestCertificates::Pair TestCertificates::wrongHostServer()
{
    return loadPair(folder(), QStringLiteral("wronghost"));
}

TestCertificates::Pair TestCertificates::untrustedServer()
{
    return loadPair(folder(), QStringLiteral("untrusted"));
}

TestCertificates::Pair TestCertificates::expiredServer()
{
    return loadPair(folder(), QStringLiteral("expired"));
}

TestCertificates::Pair TestCertificates::selfSignedServer()
{
    return loadPair(folder(), QStringLiteral("selfsigned"));
}

// Has the same subject and host names as selfSignedServer() but its own key, so a test can check
// that accepting one certificate does not accept the other.
TestCertificates::Pair TestCertificates::otherSelfSignedServer()
{
    return loadPair(folder(), QStringLiteral("selfsigned2"));
}

// Trust is set in two places: the product setting for code that reads product.ini, and Qt's
// default configuration for connections that start from it. Connections that already have their
// own configuration are not changed.
void TestCertificates::trustTestCa()
{
    setProductSetting(QStringLiteral("ExtraCaCertificates"), QStringList{caCertificatePath()});

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QSslCertificate ca = caCertificate();
    QList<QSslCertificate> roots = configuration.caCertificates();
    // Makes repeated calls harmless: the CA is added once and the list does not grow.
    if (!roots.contains(ca)) {
        // A set list replaces the system's roots Qt would load on demand;
        // keep them, as the launcher itself does.
        if (roots.isEmpty())
            roots = QSslConfiguration::systemCaCertificates();
        configuration.setCaCertificates(roots << ca);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
}

void TestCertificates::setProductSetting(const QString& key, const QVariant& value)
{
    {
        // The block ends the QSettings object, and sync() writes the value out, before reload()
        // runs; otherwise the reload could still meet the old file.
        QSettings ini(ProductSettings::productIniPath(), QSettings::IniFormat);
        ini.setValue(key, value);
        ini.sync();
    }
    ProductSettings::reload();
}
