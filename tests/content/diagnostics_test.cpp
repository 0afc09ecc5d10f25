/*
 * Checks how certificate errors, failed disk writes and the list of hosts to check are decided,
 * with scripted answers in place of dialogs. The fixture plugs a prompter and a telemetry sink
 * into static hooks, and cases supply settings, folders and addresses as callbacks in a
 * Diagnostics::Sources. A case then compares the returned decision with the number of questions
 * asked, the texts shown or logged and the events reported. Hooks and remembered certificate
 * answers outlast a call, so they are cleared around each test.
 */
#include "contenttelemetry.h"
#include "diagnostics.h"
#include "logcapture.h"
#include "productinioverride.h"
#include "scriptedprompter.h"
#include "testcertificates.h"
#include "testenvironment.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

// One reported certificate error. prompted tells whether the user was asked for this very error
// and ignored what was decided; a remembered Ignore gives false and true.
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
    // Answers are forgotten here as well as in TearDown, so a case does not depend on what ran
    // before it in the process.
    void SetUp() override
    {
        Diagnostics::setPrompter(&m_prompter);
        Diagnostics::forgetCertificateAnswers();
        ContentTelemetry::setCertificateErrorSink(
            [this](const QString& url, const QHostAddress& address, int error, bool prompted, bool ignored) {
                m_events.append({url, address, error, prompted, ignored});
            });
    }
    // Runs while the members still exist. The prompter pointer and the sink lead into this
    // fixture, so both must be gone before it is destroyed.
    void TearDown() override
    {
        Diagnostics::forgetCertificateAnswers();
        Diagnostics::setPrompter(nullptr);
        Diagnostics::setSources({});
        ContentTelemetry::setCertificateErrorSink({});
    }

    // Sets just the two callbacks these certificate cases vary. The values are captured by copy
    // because the callbacks run after this function has returned.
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
    // The columns after the text are three inputs and two expected results. userIgnores is set
    // against the expected answer in the first three rows, so a wrongly consulted dialog would
    // change the result: the foreign host is refused although the user would have ignored the
    // error.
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
        // The rows share one address, so a remembered answer could otherwise stand in for the
        // question a later row expects.
        Diagnostics::forgetCertificateAnswers();
        m_prompter.ignoreCertificate = c.userIgnores;
        m_prompter.certificateQuestions = 0;
        m_events.clear();

        EXPECT_EQ(Diagnostics::shouldIgnoreCertificateError(12, "The certificate is self-signed",
                                                            "https://127.0.0.1:4443/index.txt"),
                  c.answer);
        EXPECT_EQ(m_prompter.certificateQuestions, c.prompted ? 1 : 0);
        ASSERT_EQ(m_events.size(), 1);
        EXPECT_EQ(m_events[0].url, "https://127.0.0.1:4443/index.txt");
        // The host is a literal address, so the expected value needs no name lookup; the port
        // stays in the url alone.
        EXPECT_EQ(m_events[0].address, QHostAddress(QHostAddress::LocalHost));
        EXPECT_EQ(m_events[0].error, 12);
        EXPECT_EQ(m_events[0].prompted, c.prompted);
        EXPECT_EQ(m_events[0].ignored, c.answer);
    }
    // Only the last two rows open the dialog, so these texts come from them.
    EXPECT_EQ(m_prompter.lastTitle, "Certificate error");
    EXPECT_EQ(m_prompter.lastText,
              "A certificate error has occurred:\n\nThe certificate is self-signed\n\nhttps://127.0.0.1:4443/index.txt\n");
}

TEST_F(DiagnosticsTest, UnresolvedHostGetsTheNullAddressAndAnAnswerWithoutItsCertificateIsNotKept)
{
    useSources(false, true);
    m_prompter.ignoreCertificate = true;
    // Three slashes leave the host empty and make /nohost the path, so there is nothing to
    // resolve.
    EXPECT_TRUE(Diagnostics::shouldIgnoreCertificateError(1, "e", "https:///nohost"));
    EXPECT_TRUE(Diagnostics::shouldIgnoreCertificateError(1, "e", "https:///nohost"));
    // Nothing ties the answer to a certificate, so it covers nothing more.
    EXPECT_EQ(m_prompter.certificateQuestions, 2);
    ASSERT_EQ(m_events.size(), 2);
    EXPECT_TRUE(m_events[0].address.isNull());
    EXPECT_TRUE(m_events[1].prompted);

    // With its certificate the answer holds, and each error is still reported.
    const QSslCertificate certificate = TestCertificates::selfSignedServer().certificate;
    m_events.clear();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Diagnostics::shouldIgnoreCertificateError(12, "e", "https://localhost/a", certificate));
    // The counter was not reset: two questions from the calls without a certificate and one for
    // the first call with it. The second call is answered from memory.
    EXPECT_EQ(m_prompter.certificateQuestions, 3);
    ASSERT_EQ(m_events.size(), 2);
    EXPECT_TRUE(m_events[0].prompted);
    EXPECT_FALSE(m_events[1].prompted);
    EXPECT_TRUE(m_events[1].ignored);
}

// A man in the middle who obtained one Ignore gains nothing by swapping in a
// certificate of his own or by moving to another port.
TEST_F(DiagnosticsTest, AnswerHoldsForItsCertificatesOnItsHostAndPortOnly)
{
    useSources(false, true);
    const QSslCertificate first = TestCertificates::selfSignedServer().certificate;
    const QSslCertificate swapped = TestCertificates::otherSelfSignedServer().certificate;
    // The error carries its certificate, which is what lets the answer be remembered.
    const QList<QSslError> errors{QSslError(QSslError::SelfSignedCertificate, first)};
    m_prompter.ignoreCertificate = true;
    EXPECT_TRUE(Diagnostics::shouldIgnoreCertificateErrors(errors, "https://localhost/a"));
    EXPECT_EQ(m_prompter.certificateQuestions, 1);

    // Every later question is refused; a refusal is remembered as well.
    m_prompter.ignoreCertificate = false;
    // questions is a running total that starts at 1. The first row adds none, since host names
    // ignore case and 443 is the default port of https. The next four rows each change one thing
    // and bring it to 5; the last two are answered from memory and leave it there.
    const struct {
        const char* what;
        QList<QSslError> errors;
        const char* url;
        bool answer;
        int questions;
    } calls[] = {
        {"the same certificate, host and port", errors, "https://LOCALHOST:443/b", true, 1},
        {"another certificate, the same errors", {QSslError(QSslError::SelfSignedCertificate, swapped)},
         "https://localhost/a", false, 2},
        {"another port", errors, "https://localhost:8443/a", false, 3},
        {"another host", errors, "https://127.0.0.2/a", false, 4},
        {"one more error of the certificate",
         errors + QList<QSslError>{QSslError(QSslError::CertificateExpired, first)}, "https://localhost/a", false, 5},
        {"the swapped certificate's refusal holds", {QSslError(QSslError::SelfSignedCertificate, swapped)},
         "https://localhost/c", false, 5},
        {"the first answer still holds", errors, "https://localhost/d", true, 5},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.what);
        EXPECT_EQ(Diagnostics::shouldIgnoreCertificateErrors(call.errors, call.url), call.answer);
        EXPECT_EQ(m_prompter.certificateQuestions, call.questions);
        // After the call there is an answer for this combination, whether Ignore or a refusal, so
        // no further question is due.
        EXPECT_FALSE(Diagnostics::certificateErrorsNeedQuestion(call.errors, call.url));
    }
    // Port 9443 was not used above, so the accepted certificate still needs a question there.
    EXPECT_TRUE(Diagnostics::certificateErrorsNeedQuestion(errors, "https://localhost:9443/a"));
}

// While the user looks at one certificate question, the box's event loop
// runs on, and other failing connections want theirs.
TEST_F(DiagnosticsTest, OneCertificateQuestionAtATime)
{
    useSources(false, true);
    m_prompter.ignoreCertificate = true;
    // The deferred callback is bound to this object, which stays alive until the end of the case.
    QObject context;
    QList<bool> nestedAnswers;
    int callbacks = 0;
    // Runs inside the first question. The nested error gets false at once without a dialog, and
    // that false must not be remembered, because the callback asks about the same address later
    // and expects true.
    m_prompter.whileAsking = [&] {
        EXPECT_TRUE(Diagnostics::certificateQuestionOpen());
        nestedAnswers.append(Diagnostics::shouldIgnoreCertificateError(12, "e", "https://127.0.0.3/x"));
        Diagnostics::whenNoCertificateQuestion(&context, [&] {
            ++callbacks;
            EXPECT_FALSE(Diagnostics::certificateQuestionOpen());
            // Its own question, asked once the first has been answered.
            EXPECT_TRUE(Diagnostics::shouldIgnoreCertificateError(12, "e", "https://127.0.0.3/x"));
        });
    };

    EXPECT_TRUE(Diagnostics::shouldIgnoreCertificateError(12, "e", "https://127.0.0.2/x"));
    EXPECT_EQ(nestedAnswers, QList<bool>{false});
    // The callback must not run within the call that closed the question; it comes later, from the
    // event loop.
    EXPECT_EQ(callbacks, 0);
    // Has to be cleared before events are processed, or the callback's own question would run the
    // function again and queue another callback.
    m_prompter.whileAsking = nullptr;
    EXPECT_TRUE(QTest::qWaitFor([&] { return callbacks == 1; }, 5000));
    EXPECT_EQ(m_prompter.certificateQuestions, 2);
    EXPECT_FALSE(Diagnostics::certificateQuestionOpen());
}

TEST_F(DiagnosticsTest, DiskWriteMessageWarnsBelowOneGibibyteFree)
{
    Diagnostics::Sources sources;
    sources.formatMemory = [](qint64 bytes) { return QStringLiteral("<%1>").arg(bytes); };
    Diagnostics::setSources(sources);

    // 1073741824 is 1024 * 1024 * 1024, exactly the limit, and gives no warning; one byte less
    // does.
    const QString plain = Diagnostics::diskWriteMessage("/cache/Vyr", "Data", 1073741824);
    EXPECT_TRUE(plain.startsWith("There was an error writing a file to disk (see log for details).\n\n"));
    EXPECT_TRUE(plain.endsWith("fix permissions for the shared cache folder? (/cache/Vyr)"));

    LogCapture log;
    const QString low = Diagnostics::diskWriteMessage("/cache/Vyr", "Data", 1073741823);
    EXPECT_EQ(low, plain + "\n\nDisk space is low on Data - only <1073741823> free");
    EXPECT_TRUE(log.count("diagnoseDiskWriteProblems disk space is low") > 0);

    // A negative free size is below the limit as a number, yet must not bring up the warning.
    EXPECT_EQ(Diagnostics::diskWriteMessage("/cache/Vyr", "", -1), plain);
}

TEST_F(DiagnosticsTest, DiskWriteDialogAnswers)
{
    Diagnostics::Sources sources;
    sources.sharedCacheFolder = [] { return QDir::tempPath(); };
    Diagnostics::setSources(sources);

    // result is true for the two answers after which the write is worth another try, and false for
    // Ignore.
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
    // Called directly for the temporary folder it gives false, whereas the FixPermissions row
    // above expects true from the dialog function.
    EXPECT_FALSE(Diagnostics::fixPermissionsOfCacheFolder());
}

TEST_F(DiagnosticsTest, HostsToCheckKeepTheirOrderAndAppearOnce)
{
    Diagnostics::Sources sources;
    // The path, here two slashes, plays no part; only the host goes into the list.
    sources.landingPageUrl = [] { return QStringLiteral("https://launcher.example.invalid//"); };
    sources.contentBaseUrls = [] {
        return QStringList{"https://launcher.example.invalid/versions/", "https://binaries.example.invalid/",
                           "https://resources.example.invalid/"};
    };
    // Eight addresses come down to four hosts: the first one here repeats the binaries host, and
    // the other three share one host, as the capital P makes no difference. Landing page, content
    // addresses and patch information are taken in that order.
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

TEST_F(DiagnosticsTest, AnAddressWithAPortOfItsOwnIsCheckedAtThatPort)
{
    Diagnostics::Sources sources;
    // 443 is the default port of https and is dropped, while 8443 and 9443 are kept. An IPv6
    // address keeps its brackets, without which its colons would run into the port.
    sources.landingPageUrl = [] { return QString("https://launcher.example.invalid:443/"); };
    sources.contentBaseUrls = [] {
        return QStringList{"https://127.0.0.1:8443/content/", "https://[::1]:9443/", "https://127.0.0.1:8443/x/"};
    };
    sources.patchInfoUrls = [] { return QStringList{}; };
    Diagnostics::setSources(sources);
    EXPECT_EQ(Diagnostics::getHostsToCheck(),
              (QStringList{"launcher.example.invalid", "127.0.0.1:8443", "[::1]:9443"}));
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
    // Must be in place before the first getHostsToCheck(). No Sources are set here, so the hosts
    // come from the product settings themselves.
    ProductIniOverride product({{"LauncherSiteBase", "https://site.example.invalid/"},
                                {"BinariesBase", "https://bin.example.invalid/"},
                                {"ResourcesBase", "https://res.example.invalid/"}});
    const QStringList hosts = Diagnostics::getHostsToCheck();
    // Patch information lies on the binaries host, so the servers add nothing.
    EXPECT_EQ(hosts, (QStringList{"site.example.invalid", "bin.example.invalid", "res.example.invalid"}));
}
