// The test of the orders: sequences of events over one launcher run each,
// from a seed or from the table of named cases, every run in a process of
// its own so that its singletons, its blocked scheduler and its quit start
// fresh. A failing sequence prints its seed (replay with VYR_SEEDS=<seed>),
// its events and the rules it broke.

#include "orderevents.h"
#include "orderworld.h"
#include "testcertificates.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The seeds CI runs. Each kept every rule in every one of several runs on a
// loaded machine and takes a few seconds. The first six broke a rule before
// the pipelines' mends of their roads: an unattended run that never exited
// (1024, 1128), a refresh that ended twice (1006), a quit held by a check
// (1477, 3380), a pass refused after the tasks had ended (1006, 1009) and,
// in all but 3380, an opened shared-cache section or a refused pass
// recorded as a verification. The others open no shared-cache section, except
// 474692025, whose first update was unpacked twice after a resume of its
// download. The orders race real threads, so a seed that replays a little
// differently can still find a fault.
const QList<quint64> ciSeeds{1006, 1009, 1024, 1128, 1477, 3380, 1209, 2305, 2697, 3403, 3472, 3543, 4914, 6302,
                             474692025};

// A sequence that is still running after this long hung.
constexpr int childTimeoutMs = 120000;

const char* const orderVariable = "VYR_ORDER";

struct Outcome {
    QString what;
    bool passed = false;
    QString sequence;
    QString summary;
    QList<OrderViolation> violations;
    QByteArray output;
    qint64 milliseconds = 0;

    QString report() const
    {
        QStringList lines{sequence.isEmpty() ? what : sequence};
        for (const OrderViolation& violation : violations)
            lines << QStringLiteral("  broke %1: %2").arg(violation.cause, violation.detail);
        if (!summary.isEmpty())
            lines << QStringLiteral("  (%1)").arg(summary);
        return lines.join(QLatin1Char('\n'));
    }
};

void copyFolder(const QString& from, const QString& to)
{
    QDirIterator files(from, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString target = to + file.mid(from.size());
        QDir().mkpath(QFileInfo(target).path());
        QFile::copy(file, target);
    }
}

// What a child reported about its sequence.
Outcome readOutcome(const QString& what, const QByteArray& output, bool killed, bool crashed, int exitCode)
{
    Outcome outcome;
    outcome.what = what;
    outcome.output = output;
    const QString text = QString::fromUtf8(output);
    const int begin = text.indexOf(QLatin1String("ORDERS-SEQUENCE-BEGIN\n"));
    const int end = text.indexOf(QLatin1String("\nORDERS-SEQUENCE-END"));
    if (begin >= 0 && end > begin)
        outcome.sequence = text.mid(begin + 22, end - begin - 22);
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("ORDERS-VIOLATION\t"))) {
            const QStringList parts = line.split(QLatin1Char('\t'));
            outcome.violations.append(OrderViolation{parts.value(1), parts.mid(2).join(QLatin1Char('\t'))});
        } else if (line.startsWith(QLatin1String("ORDERS-SUMMARY\t"))) {
            outcome.summary = line.mid(15);
        }
    }
    const bool finished = text.contains(QLatin1String("ORDERS-DONE"));
    if (killed)
        outcome.violations.append(
            OrderViolation{QStringLiteral("hung"), QStringLiteral("killed after %1 s").arg(childTimeoutMs / 1000)});
    else if (crashed && !finished)
        outcome.violations.append(OrderViolation{QStringLiteral("crash"), QStringLiteral("the run crashed")});
    else if (!finished)
        outcome.violations.append(
            OrderViolation{QStringLiteral("no-report"), QStringLiteral("the run ended without a report")});
    else if (crashed)
        outcome.violations.append(OrderViolation{QStringLiteral("crash"), QStringLiteral("the run crashed at exit")});
    outcome.passed = outcome.violations.isEmpty() && exitCode == 0;
    return outcome;
}

// Runs each sequence in a child process of this binary, `jobs` at a time,
// each child with a home of its own (the test certificates copied in), and
// hands every outcome to `done` as it comes.
void runInChildren(const QStringList& whats, int jobs, const std::function<void(const Outcome&)>& done)
{
    // Made once here, copied into every child's home.
    TestCertificates::caCertificatePath();
    struct Running {
        QString what;
        std::unique_ptr<QProcess> process;
        QElapsedTimer clock;
    };
    std::vector<Running> running;
    int next = 0;
    while (next < whats.size() || !running.empty()) {
        while (next < whats.size() && int(running.size()) < jobs) {
            const QString what = whats.at(next++);
            QTemporaryDir home(TestEnvironment::root() + QStringLiteral("/child-XXXXXX"));
            home.setAutoRemove(false);
            copyFolder(TestEnvironment::root() + QStringLiteral("/tls"), home.path() + QStringLiteral("/tls"));
            QProcessEnvironment environment;
            environment.insert(QString::fromLatin1(orderVariable), what);
            environment.insert(QStringLiteral("VYR_TEST_ROOT"), home.path());
            Running child{what, TestEnvironment::startChild(QStringLiteral("OrdersChild.DISABLED_OneSequence"), environment),
                          QElapsedTimer()};
            child.clock.start();
            running.push_back(std::move(child));
        }
        for (auto it = running.begin(); it != running.end();) {
            QProcess& process = *it->process;
            const bool killed = process.state() != QProcess::NotRunning && it->clock.elapsed() > childTimeoutMs;
            if (killed) {
                process.kill();
                process.waitForFinished();
            }
            if (process.state() != QProcess::NotRunning) {
                ++it;
                continue;
            }
            const QString home = process.processEnvironment().value(QStringLiteral("VYR_TEST_ROOT"));
            Outcome outcome = readOutcome(it->what, process.readAll(), killed,
                                          process.exitStatus() == QProcess::CrashExit, process.exitCode());
            outcome.milliseconds = it->clock.elapsed();
            done(outcome);
            QDir(home).removeRecursively();
            it = running.erase(it);
        }
        // The children's output is read as it comes, so no child waits on a
        // full pipe.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

int jobCount()
{
    bool ok = false;
    const int jobs = qEnvironmentVariableIntValue("VYR_ORDERS_JOBS", &ok);
    return ok && jobs > 0 ? jobs : 2;
}

Outcome runInChild(const QString& what)
{
    Outcome result;
    runInChildren({what}, 1, [&result](const Outcome& outcome) { result = outcome; });
    return result;
}

// The child's output, kept for a failing sequence when VYR_ORDERS_LOGS
// names a folder.
void keepLog(const Outcome& outcome)
{
    const QString folder = qEnvironmentVariable("VYR_ORDERS_LOGS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QString name = outcome.what;
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
    QFile file(folder + QLatin1Char('/') + name + QStringLiteral(".log"));
    if (file.open(QIODevice::WriteOnly))
        file.write(outcome.output);
}

// One line per sequence for a hunt's report: what, PASS or the causes.
void appendToReport(const Outcome& outcome)
{
    const QString path = qEnvironmentVariable("VYR_ORDERS_REPORT");
    if (path.isEmpty())
        return;
    QStringList causes;
    for (const OrderViolation& violation : outcome.violations) {
        if (!causes.contains(violation.cause))
            causes << violation.cause;
    }
    QFile file(path);
    if (file.open(QIODevice::Append))
        file.write(QStringLiteral("%1\t%2\t%3 ms\n")
                       .arg(outcome.what, outcome.passed ? QStringLiteral("PASS") : causes.join(QLatin1Char(',')))
                       .arg(outcome.milliseconds)
                       .toUtf8());
}

} // namespace

// The child's side: one sequence, its report on standard output.
TEST(OrdersChild, DISABLED_OneSequence)
{
    const QString what = qEnvironmentVariable(orderVariable);
    OrderSequence sequence;
    if (what.startsWith(QLatin1String("case:")))
        sequence = namedCase(what.mid(5));
    else
        sequence = generateSequence(what.mid(5).toULongLong());
    ASSERT_FALSE(sequence.steps.isEmpty()) << what.toStdString();
    std::printf("ORDERS-SEQUENCE-BEGIN\n%s\nORDERS-SEQUENCE-END\n", sequence.describe().toUtf8().constData());
    std::fflush(stdout);

    OrderWorld world(sequence);
    world.run();
    const QList<OrderViolation> violations = world.violations();
    for (const OrderViolation& violation : violations)
        std::printf("ORDERS-VIOLATION\t%s\t%s\n", violation.cause.toUtf8().constData(),
                    QString(violation.detail).replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8().constData());
    std::printf("ORDERS-SUMMARY\t%s\nORDERS-DONE\n", world.summary().toUtf8().constData());
    std::fflush(stdout);
    EXPECT_TRUE(violations.isEmpty());
}

namespace {

// Runs the seeds and fails with every sequence that broke a rule, printing
// the failures grouped by the rule they broke.
void expectSeedsKeepTheRules(const QList<quint64>& seeds)
{
    QMap<QString, QStringList> seedsByCause;
    QStringList failures;
    QElapsedTimer timer;
    timer.start();
    QStringList whats;
    for (const quint64 seed : seeds)
        whats << QStringLiteral("seed:%1").arg(seed);
    runInChildren(whats, jobCount(), [&](const Outcome& outcome) {
        appendToReport(outcome);
        if (outcome.passed)
            return;
        keepLog(outcome);
        failures << outcome.report();
        QStringList causes;
        for (const OrderViolation& violation : outcome.violations) {
            if (!causes.contains(violation.cause))
                causes << violation.cause;
        }
        for (const QString& cause : causes)
            seedsByCause[cause] << outcome.what.mid(5);
    });
    QStringList byCause;
    for (auto it = seedsByCause.cbegin(); it != seedsByCause.cend(); ++it)
        byCause << QStringLiteral("  %1: %2 sequence(s), seeds %3")
                       .arg(it.key())
                       .arg(it.value().size())
                       .arg(it.value().mid(0, 40).join(QLatin1Char(' ')));
    std::printf("%d sequences in %lld s, %d failed\n%s\n", int(seeds.size()), timer.elapsed() / 1000,
                int(failures.size()), byCause.join(QLatin1Char('\n')).toUtf8().constData());
    EXPECT_TRUE(failures.isEmpty()) << failures.size() << " of " << seeds.size()
                                    << " sequences broke a rule (replay one with VYR_SEEDS=<seed>):\n"
                                    << failures.mid(0, 10).join(QStringLiteral("\n\n")).toStdString();
}

} // namespace

// CI's fixed seeds, or the seeds VYR_SEEDS names (a replay or a hunt).
TEST(Orders, FixedSeedsKeepTheRules)
{
    const QString named = qEnvironmentVariable("VYR_SEEDS");
    const QList<quint64> seeds = named.isEmpty() ? ciSeeds : parseSeeds(named);
    ASSERT_FALSE(seeds.isEmpty()) << "VYR_SEEDS is not a seed, a range a-b, a list a,b or random:<count>: "
                                  << named.toStdString();
    expectSeedsKeepTheRules(seeds);
}

// The named cases: each fixed order reproduces a fault the seeds found.
class NamedOrder : public ::testing::TestWithParam<const char*>
{
};

TEST_P(NamedOrder, KeepsTheRules)
{
    const Outcome outcome = runInChild(QStringLiteral("case:") + QString::fromLatin1(GetParam()));
    keepLog(outcome);
    EXPECT_TRUE(outcome.passed) << outcome.report().toStdString();
    // Where the rules allow several exits, a case may know which one its
    // order leads to: a downloaded required launcher build that the run
    // could hand over is handed over.
    const QMap<QString, int> exactExits{{QStringLiteral("AnUnattendedRunWhoseUpdateARequiredLauncherBuildBlocks"), 1}};
    const auto exact = exactExits.constFind(QString::fromLatin1(GetParam()));
    if (exact != exactExits.cend())
        EXPECT_TRUE(outcome.summary.contains(QStringLiteral("exit code %1;").arg(*exact)))
            << outcome.summary.toStdString();
}

namespace {

std::string caseName(const ::testing::TestParamInfo<const char*>& info)
{
    return info.param;
}

} // namespace

// Faults of the server pipelines the seeds found, mended.
INSTANTIATE_TEST_SUITE_P(Mended, NamedOrder,
                         ::testing::Values("UnattendedRunWithARequiredLauncherBuild",
                                           "RefreshAndResetDuringACheckThatFindsASourceMissing",
                                           "ACheckWhoseCopyFailsWhileARefreshWaits", "AQuitDuringALongCheck",
                                           "ACacheMoveAfterTheChecksManagerIsGone",
                                           "VerifyAfterARefreshThatInstalled",
                                           "ARequiredBuildFoundBesideTheCycleStrandsItsRefresh",
                                           "AResetAfterAnUpdateLeavesTheOldBuildForTheInstalledOne",
                                           "PlayWhileThePagesVerifyRuns",
                                           "ARefreshWaitingForACheckOfAServerThatLeavesTheList",
                                           "APurgeDueAtTheEndOfACheckThatFailed",
                                           "ARequiredLauncherBuildBlocksTheNextStepOfAnUpdate",
                                           "AStepEndingAsALauncherBuildBlocksTheScheduler",
                                           "ACacheMoveBetweenTheStepsOfAnUpdate",
                                           "AnUnattendedRunWhoseUpdateARequiredLauncherBuildBlocks"),
                         caseName);


