#include "endtoendfixture.h"

#include "testenvironment.h"

#include <QDir>
#include <QDirIterator>

#include <sys/stat.h>

void EndToEndFixture::SetUp()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    m_folder = TestEnvironment::root() + QStringLiteral("/e2e/") + QString::fromUtf8(test->test_suite_name())
               + QLatin1Char('.') + QString::fromUtf8(test->name()).replace(QLatin1Char('/'), QLatin1Char('_'));
    QDir(m_folder).removeRecursively();
    // The content outlives the test run in the build folder: making it is the
    // slowest part of a first run, and it only changes with its generator.
    m_service = std::make_unique<DemoService>(QStringLiteral(VYR_E2E_CONTENT_FOLDER), m_folder + QStringLiteral("/service"));
    const QString error = m_service->start();
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    m_launcher = std::make_unique<DemoLauncher>(QStringLiteral(VYR_LAUNCHER_PROGRAM), m_folder + QStringLiteral("/launcher"));
    const QString iniError = m_service->writeProductIni(m_launcher->configHome());
    ASSERT_TRUE(iniError.isEmpty()) << iniError.toStdString();
}

void EndToEndFixture::TearDown()
{
    if (m_launcher && m_launcher->isRunning()) {
        ADD_FAILURE() << "the launcher still ran at the end of the test" << context().toStdString();
        m_launcher->kill();
    }
    m_launcher.reset();
    if (m_service)
        m_service->stop();
    m_service.reset();
}

QString EndToEndFixture::context() const
{
    if (!m_launcher)
        return QString();
    return QStringLiteral("\nlauncher log %1, last lines:\n%2").arg(m_launcher->logFile(), m_launcher->logTail());
}

void EndToEndFixture::start(const QStringList& arguments)
{
    const QString error = m_launcher->start(arguments);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
}

void EndToEndFixture::refreshOnce(const QStringList& arguments)
{
    ASSERT_NO_FATAL_FAILURE(start(QStringList{QStringLiteral("--exit-after-refresh")} + arguments));
    ASSERT_TRUE(m_launcher->waitForExit(runTimeoutMs)) << "no exit after the refresh" << context().toStdString();
    EXPECT_EQ(m_launcher->exitStatus(), QProcess::NormalExit) << context().toStdString();
    EXPECT_EQ(m_launcher->exitCode(), 0) << context().toStdString();
}

void EndToEndFixture::endOrderly()
{
    ASSERT_TRUE(m_launcher->terminate(runTimeoutMs)) << "SIGTERM did not end the launcher" << context().toStdString();
    EXPECT_EQ(m_launcher->exitStatus(), QProcess::NormalExit) << context().toStdString();
    EXPECT_EQ(m_launcher->exitCode(), 0) << context().toStdString();
}

bool EndToEndFixture::pageSaysReady() const
{
    return m_launcher->sawPageEvent(QStringLiteral("playable"), {{QStringLiteral("server"), DemoContent::serverKey()},
                                                                 {QStringLiteral("value"), QStringLiteral("true")}});
}

void EndToEndFixture::expectInstalled(DemoContent::Build build)
{
    const SampleClientBuild client = DemoContent::clientBuild(build);
    EXPECT_EQ(client.installDifferences(m_launcher->stagingFolder(DemoContent::serverKey())), QStringList())
        << context().toStdString();
    EXPECT_EQ(SampleBuild::missingFromCache(m_launcher->resFilesFolder(), client.binaries + client.prefetch),
              QStringList())
        << context().toStdString();
    EXPECT_EQ(temporaryFiles(m_launcher->sharedCacheFolder()), QStringList());
}

QList<AccessLog::Request> EndToEndFixture::newRequests()
{
    const QList<AccessLog::Request> all = m_service->requests();
    const QList<AccessLog::Request> fresh = all.mid(m_requestsSeen);
    m_requestsSeen = all.size();
    return fresh;
}

QMap<QString, QString> EndToEndFixture::snapshot(const QString& folder)
{
    QMap<QString, QString> files;
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat status {};
        if (lstat(QFile::encodeName(path).constData(), &status) != 0 || S_ISDIR(status.st_mode))
            continue;
        files.insert(path.mid(folder.size()), QStringLiteral("inode %1 size %2 modified %3.%4 changed %5.%6")
                                                  .arg(status.st_ino)
                                                  .arg(status.st_size)
                                                  .arg(status.st_mtim.tv_sec)
                                                  .arg(status.st_mtim.tv_nsec)
                                                  .arg(status.st_ctim.tv_sec)
                                                  .arg(status.st_ctim.tv_nsec));
    }
    return files;
}

QStringList EndToEndFixture::temporaryFiles(const QString& folder)
{
    QStringList found;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (path.endsWith(QLatin1String(".tmp")) || entries.fileName().contains(QLatin1String(".tmp.")))
            found.append(path.mid(folder.size()));
    }
    return found;
}
