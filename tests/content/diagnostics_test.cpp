#include "contenttelemetry.h"
#include "diagnostics.h"
#include "logcapture.h"
#include "productinioverride.h"
#include "scriptedprompter.h"
#include "testenvironment.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

struct CertificateEvent {
    QString url;
    QHostAddress address;
    int error;
    bool prompted;
    bool ignored;
};

class DiagnosticsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Diagnostics::setPrompter(&m_prompter);
        ContentTelemetry::setCertificateErrorSink(
            [this](const QString& url, const QHostAddress& address, int error, bool prompted, bool ignored) {
                m_events.append({url, address, error, prompted, ignored});
            });
    }
    void TearDown() override
    {
        Diagnostics::setPrompter(nullptr);
        Diagnostics::setSources({});
        ContentTelemetry::setCertificateErrorSink({});
    }

    void useSources(bool ignoreSetting, bool launcherDomain)
    {
        Diagnostics::Sources sources;
        sources.ignoreCertificateErrors = [ignoreSetting] { return ignoreSetting; };
        sources.isLauncherDomain = [launcherDomain](const QUrl&) { return launcherDomain; };
        Diagnostics::setSources(sources);
    }

    ScriptedPrompter m_prompter;
    QList<CertificateEvent> m_events;
};

} // namespace

TEST_F(DiagnosticsTest, CertificatePolicyAsksOnlyForLauncherHostsWhenTheSettingIsOff)
{
    const struct {
        const char* what;
        bool setting;
        bool launcherDomain;
        bool userIgnores;
        bool answer;
        bool prompted;
    } cases[] = {
        {"setting on: any host passes, nobody asked", true, false, false, true, false},
        {"setting on wins over the dialog", true, true, false, true, false},
        {"foreign host refused silently", false, false, true, false, false},
        {"launcher host, user cancels", false, true, false, false, true},
        {"launcher host, user ignores", false, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useSources(c.setting, c.launcherDomain);
        m_prompter.ignoreCertificate = c.userIgnores;
        m_prompter.certificateQuestions = 0;
        m_events.clear();

        EXPECT_EQ(Diagnostics::shouldIgnoreCertificateError(12, "The certificate is self-signed",
                                                            "https://127.0.0.1:4443/index.txt"),
                  c.answer);
        EXPECT_EQ(m_prompter.certificateQuestions, c.prompted ? 1 : 0);
        ASSERT_EQ(m_events.size(), 1);
        EXPECT_EQ(m_events[0].url, "https://127.0.0.1:4443/index.txt");
        EXPECT_EQ(m_events[0].address, QHostAddress(QHostAddress::LocalHost));
        EXPECT_EQ(m_events[0].error, 12);
        EXPECT_EQ(m_events[0].prompted, c.prompted);
        EXPECT_EQ(m_events[0].ignored, c.answer);
    }
    EXPECT_EQ(m_prompter.lastTitle, "Certificate error");
    EXPECT_EQ(m_prompter.lastText,
              "A certificate error has occurred:\n\nThe certificate is self-signed\n\nhttps://127.0.0.1:4443/index.txt\n");
}

TEST_F(DiagnosticsTest, CertificatePolicyRemembersNothingAndReportsUnresolvedHostsWithTheNullAddress)
{
    useSources(false, true);
    m_prompter.ignoreCertificate = true;
    EXPECT_TRUE(Diagnostics::shouldIgnoreCertificateError(1, "e", "https:///nohost"));
    EXPECT_TRUE(Diagnostics::shouldIgnoreCertificateError(1, "e", "https:///nohost"));
    EXPECT_EQ(m_prompter.certificateQuestions, 2);
    ASSERT_EQ(m_events.size(), 2);
    EXPECT_TRUE(m_events[0].address.isNull());
}

TEST_F(DiagnosticsTest, DiskWriteMessageWarnsBelowOneGibibyteFree)
{
    Diagnostics::Sources sources;
    sources.formatMemory = [](qint64 bytes) { return QStringLiteral("<%1>").arg(bytes); };
    Diagnostics::setSources(sources);

    const QString plain = Diagnostics::diskWriteMessage("/cache/Vyr", "Data", 1073741824);
    EXPECT_TRUE(plain.startsWith("There was an error writing a file to disk (see log for details).\n\n"));
    EXPECT_TRUE(plain.endsWith("fix permissions for the shared cache folder? (/cache/Vyr)"));

    LogCapture log;
    const QString low = Diagnostics::diskWriteMessage("/cache/Vyr", "Data", 1073741823);
    EXPECT_EQ(low, plain + "\n\nDisk space is low on Data - only <1073741823> free");
    EXPECT_TRUE(log.count("diagnoseDiskWriteProblems disk space is low") > 0);

    EXPECT_EQ(Diagnostics::diskWriteMessage("/cache/Vyr", "", -1), plain);
}

TEST_F(DiagnosticsTest, DiskWriteDialogAnswers)
{
    Diagnostics::Sources sources;
    sources.sharedCacheFolder = [] { return QDir::tempPath(); };
    Diagnostics::setSources(sources);

    const struct {
        Diagnostics::DiskWriteAnswer answer;
        bool result;
        const char* logLine;
    } cases[] = {
        {Diagnostics::DiskWriteAnswer::FixPermissions, true, "diagnoseDiskWriteProblems running fixPermissions"},
        {Diagnostics::DiskWriteAnswer::Retry, true, "diagnoseDiskWriteProblems retrying"},
        {Diagnostics::DiskWriteAnswer::Ignore, false, "diagnoseDiskWriteProblems ignoring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        LogCapture log;
        m_prompter.diskWriteAnswer = c.answer;
        EXPECT_EQ(Diagnostics::diagnoseDiskWriteProblems(), c.result);
        EXPECT_TRUE(log.count(c.logLine) > 0);
        EXPECT_EQ(m_prompter.lastTitle, "Could not write file");
        EXPECT_TRUE(m_prompter.lastText.contains(QDir::toNativeSeparators(QDir::tempPath())));
    }
    EXPECT_FALSE(Diagnostics::fixPermissionsOfCacheFolder());
}

TEST_F(DiagnosticsTest, HostsToCheckKeepTheirOrderAndAppearOnce)
{
    Diagnostics::Sources sources;
    sources.landingPageUrl = [] { return QStringLiteral("https://launcher.example.invalid//"); };
    sources.contentBaseUrls = [] {
        return QStringList{"https://launcher.example.invalid/versions/", "https://binaries.example.invalid/",
                           "https://resources.example.invalid/"};
    };
    sources.patchInfoUrls = [] {
        return QStringList{"https://binaries.example.invalid/vyrclient_MAIN.json",
                           "https://patch.example.invalid/vyrclient_TEST.json",
                           "https://patch.example.invalid/vyrclient_OTHER.json",
                           "https://Patch.example.invalid/vyrclient_CASE.json"};
    };
    Diagnostics::setSources(sources);
    EXPECT_EQ(Diagnostics::getHostsToCheck(),
              (QStringList{"launcher.example.invalid", "binaries.example.invalid", "resources.example.invalid",
                           "patch.example.invalid"}));
}

// The server list is built once per process from the product settings of
// that moment, so this case needs a process whose list is built after the
// override.
TEST(DiagnosticsHosts, HostsToCheckComeFromTheProductSettingsAndServers)
{
    TestEnvironment::expectChildPasses(
        QStringLiteral("DiagnosticsTest.DISABLED_HostsToCheckComeFromTheProductSettingsAndServers"));
}

TEST_F(DiagnosticsTest, DISABLED_HostsToCheckComeFromTheProductSettingsAndServers)
{
    ProductIniOverride product({{"LauncherSiteBase", "https://site.example.invalid/"},
                                {"BinariesBase", "https://bin.example.invalid/"},
                                {"ResourcesBase", "https://res.example.invalid/"}});
    const QStringList hosts = Diagnostics::getHostsToCheck();
    // Patch information lies on the binaries host, so the servers add nothing.
    EXPECT_EQ(hosts, (QStringList{"site.example.invalid", "bin.example.invalid", "res.example.invalid"}));
}
