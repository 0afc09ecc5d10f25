/*
 * Points a test process's home and XDG folders at a temporary tree, and reruns single cases of the
 * same binary in child processes. The tree's path travels in an environment variable: the first
 * process creates the folder, and children inherit the variable and reuse it. prepareProcess must
 * therefore come before root() or startChild(). A parent judges a child by its exit status and its
 * merged output.
 */
#include "testenvironment.h"

#include "config.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const rootVariable = "VYR_TEST_ROOT";
const char* const childVariable = "VYR_TEST_CHILD";

std::string makeRoot()
{
    if (const char* inherited = std::getenv(rootVariable))
        return inherited;
    std::string templ = (QDir::tempPath() + QStringLiteral("/vyrtest-XXXXXX")).toStdString();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; templ then holds the real path.
    if (!mkdtemp(templ.data()))
        std::abort();
    return templ;
}

void setFolder(const char* variable, const std::string& path)
{
    QDir().mkpath(QString::fromStdString(path));
    // The final 1 overwrites a value inherited from the user's session, which would otherwise win.
    setenv(variable, path.c_str(), 1);
}

} // namespace

void TestEnvironment::prepareProcess()
{
    const std::string base = makeRoot();
    setenv(rootVariable, base.c_str(), 1);
    setFolder("HOME", base + "/home");
    setFolder("XDG_CONFIG_HOME", base + "/home/.config");
    setFolder("XDG_DATA_HOME", base + "/home/.local/share");
    setFolder("XDG_CACHE_HOME", base + "/home/.cache");
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        setFolder("XDG_RUNTIME_DIR", base + "/run");
        // The XDG rules require a runtime folder that only its owner can enter.
        chmod((base + "/run").c_str(), 0700);
    }
    // Chromium, inside Qt WebEngine, refuses to start as root while its sandbox is on.
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

QString TestEnvironment::root()
{
    return QString::fromLocal8Bit(std::getenv(rootVariable));
}

void TestEnvironment::resetSettings()
{
    // The default constructor picks the store from the organisation and application names, so main
    // must have set them first.
    QSettings().clear();
    QSettings(QStringLiteral("Zyk"), QStringLiteral("ZEDUREDUR")).clear();
    Config::resetForTests();
}

bool TestEnvironment::isChild()
{
    return std::getenv(childVariable) != nullptr;
}

std::unique_ptr<QProcess> TestEnvironment::startChild(const QString& testName, const QProcessEnvironment& extra)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    // Inserted last, so a caller's value replaces an inherited one of the same name.
    for (const QString& name : extra.keys())
        environment.insert(name, extra.value(name));

    auto child = std::make_unique<QProcess>();
    child->setProcessEnvironment(environment);
    child->setProcessChannelMode(QProcess::MergedChannels);
    // Disabled cases are allowed, so a case can stay out of normal runs with the DISABLED_ prefix
    // and still be started here by its full name.
    child->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=") + testName, QStringLiteral("--gtest_also_run_disabled_tests")});
    return child;
}

TestEnvironment::ChildResult TestEnvironment::runInChild(const QString& testName, const QProcessEnvironment& extra,
                                                         int timeoutMs)
{
    const std::unique_ptr<QProcess> child = startChild(testName, extra);
    ChildResult result;
    if (!child->waitForFinished(timeoutMs)) {
        // A killed process reports CrashExit, so a child that ran out of time shows up as crashed.
        child->kill();
        child->waitForFinished();
    }
    result.output = child->readAll();
    result.crashed = child->exitStatus() == QProcess::CrashExit;
    result.exitCode = child->exitCode();
    return result;
}

void TestEnvironment::expectChildPasses(const QString& testName)
{
    const ChildResult result = runInChild(testName);
    EXPECT_FALSE(result.crashed) << result.output.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    // Exit code 0 alone proves little: gtest also returns it when the filter matches nothing or
    // the case skips itself.
    EXPECT_TRUE(result.output.contains("[  PASSED  ] 1 test")) << result.output.toStdString();
}
