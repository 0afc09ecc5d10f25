/*
 * Drives Scheduler with tasks that do no work and compares the calls it makes on them with an
 * expected journal. Scenario turns a line of text into requests and task events and runs the event
 * loop after each one, while RecordingTask adds its name and the call to the shared journal. Tests
 * of waiting set their timers first, because waitForBackgroundTasks returns only once the state
 * changes from inside its loop or there is nothing to wait for.
 */
#include "logcapture.h"
#include "scheduler.h"

#include <QCoreApplication>
#include <QMap>
#include <QTimer>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// A task that writes every call the scheduler makes into a shared journal.
// Its cancel() ends it, as a task that can abandon its work must.
class RecordingTask : public Task
{
public:
    // The journal shows this property through name(), so changing it later changes what is written
    // from then on.
    RecordingTask(const QString& name, QStringList* journal) : m_journal(journal)
    {
        setProperty("name", name);
        connect(this, &Task::finished, this, [this] { ++finishedCount; });
    }

    void go() override { note("go"); }
    void cancel() override
    {
        // Noted before finish(), whose signal can set the scheduler going, so that A.cancel stays
        // ahead of the next task's go.
        note("cancel");
        finish(1, QStringLiteral("cancelled"));
    }
    void pause() override { note("pause"); }
    void resume() override { note("resume"); }

    void end(int code = 0) { finish(code); }

    int finishedCount = 0;

private:
    void note(const char* what) { m_journal->append(name() + QLatin1Char('.') + QLatin1String(what)); }

    QStringList* m_journal;
};

// Runs a scenario written as steps such as "schedule main A", "background B",
// "priority P", "finish A", "cancel A", "destroy A", "block"; every request
// is delivered before the next step, as the event loop would.
class Scenario
{
public:
    // Ascending order alone would put beta and launcher ahead of main, so these two names can show
    // that listed servers go first.
    Scenario() { m_scheduler.setServerOrder([] { return QStringList{"main", "test1"}; }); }

    QString run(const QString& steps)
    {
        for (const QString& step : steps.split(';', Qt::SkipEmptyParts)) {
            const QStringList words = step.simplified().split(' ');
            const QString verb = words[0];
            if (verb == "schedule")
                emit m_scheduler.schedule(words[1], task(words[2]));
            else if (verb == "background")
                emit m_scheduler.scheduleBackgroundTask(task(words[1]));
            else if (verb == "priority")
                emit m_scheduler.schedulePriorityTask(task(words[1]));
            else if (verb == "finish")
                task(words[1])->end();
            else if (verb == "cancel")
                task(words[1])->cancel();
            else if (verb == "destroy")
                m_tasks.erase(words[1]);
            else if (verb == "block")
                m_scheduler.block();
            else
                ADD_FAILURE() << "unknown step " << step.toStdString();
            QCoreApplication::processEvents();
        }
        // Covers everything since the Scenario was made, not just what these steps added.
        return m_journal.join(' ');
    }

    // Makes the task when its name is first used and keeps it, finished or not, until a destroy
    // step. Using the name after that makes a fresh task.
    RecordingTask* task(const QString& name)
    {
        std::unique_ptr<RecordingTask>& slot = m_tasks[name];
        if (!slot)
            slot = std::make_unique<RecordingTask>(name, &m_journal);
        return slot.get();
    }

    // Members are destroyed in reverse order: the tasks go first, while the journal they write to
    // and the scheduler that may still know them exist.
    Scheduler m_scheduler;
    QStringList m_journal;
    std::map<QString, std::unique_ptr<RecordingTask>> m_tasks;
};

} // namespace

TEST(Scheduler, DecidesInTheDocumentedOrder)
{
    // In the list-order row X starts at once, as nothing else is there when its request is
    // delivered; the others then follow as main, test1, beta, launcher. With G, A and P the
    // journal has G.pause twice, for A's request and again for P's, so pause() must bear being
    // called on a task already paused. After P, A resumes first and G waits until A has ended.
    const struct {
        const char* what;
        const char* steps;
        const char* journal;
    } cases[] = {
        {"one key runs its tasks one after another", "schedule main A; schedule main B; finish A; finish B",
         "A.go B.go"},
        {"listed servers in list order, then other keys ascending",
         "schedule zeta X; schedule launcher L; schedule beta Q; schedule test1 T; schedule main M;"
         "finish X; finish M; finish T; finish Q",
         "X.go M.go T.go Q.go L.go"},
        {"a priority task pauses the normal one, which resumes after it and nothing else starts",
         "schedule main A; schedule main B; priority P; finish P", "A.go A.pause P.go A.resume"},
        {"priority tasks queue behind each other", "priority P; priority Q; finish P", "P.go Q.go"},
        {"the background task yields to a normal request and resumes when the queues are empty",
         "background G; schedule main A; finish A", "G.go G.pause A.go G.resume"},
        {"a second background request pauses and resumes the first; the second waits",
         "background G; background H; finish G", "G.go G.pause G.resume H.go"},
        {"a priority request pauses the background and the normal task",
         "background G; schedule main A; priority P; finish P; finish A",
         "G.go G.pause A.go G.pause A.pause P.go A.resume G.resume"},
        {"after block only priority tasks start", "schedule main A; block; schedule main B; finish A; priority P",
         "A.go P.go"},
        {"blocked: a paused normal task is not resumed", "schedule main A; block; priority P; finish P",
         "A.go A.pause P.go"},
        {"a destroyed current task leaves its slot empty for the next request", "schedule main A; destroy A; schedule main B",
         "A.go B.go"},
        {"cancelling the running task ends it and starts the next", "schedule main A; schedule main B; cancel A",
         "A.go A.cancel B.go"},
        {"a task cancelled while queued never starts", "schedule main A; schedule main B; cancel B; finish A; schedule main C",
         "A.go B.cancel C.go"},
        {"a task destroyed while queued never starts", "schedule main A; schedule main B; destroy B; finish A; schedule main C",
         "A.go C.go"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario scenario;
        EXPECT_EQ(scenario.run(c.steps), c.journal);
    }
}

TEST(Scheduler, EveryStartedTaskFinishesOnceAlsoWhenCancelled)
{
    Scenario scenario;
    // B is cancelled while queued and finishes through its own cancel() without being started. A
    // ends with code 1 in its first cancel; the later finish, which passes 0, and the second
    // cancel change nothing.
    scenario.run("schedule main A; schedule main B; cancel B; cancel A; finish A; cancel A");
    EXPECT_EQ(scenario.task("A")->finishedCount, 1);
    EXPECT_EQ(scenario.task("B")->finishedCount, 1);
    EXPECT_EQ(scenario.task("A")->getErrorCode(), 1);
    EXPECT_EQ(scenario.task("A")->getErrorString(), "cancelled");
}

TEST(Scheduler, TaskFinishingInsideGoLetsTheNextOneStart)
{
    class Instant : public Task
    {
    public:
        // Ends the task before go() has returned, so the scheduler has to handle the finish while
        // still starting it. Instant writes no journal, hence the lone A.go below.
        void go() override { finish(0); }
        void cancel() override {}
        void pause() override {}
        void resume() override {}
    };
    Scenario scenario;
    Instant first;
    first.setProperty("name", QStringLiteral("instant"));
    emit scenario.m_scheduler.schedule("main", &first);
    emit scenario.m_scheduler.schedule("main", scenario.task("A"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(first.hasFinished());
    EXPECT_EQ(scenario.m_journal.join(' '), "A.go");
}

TEST(Scheduler, RequestsFromOtherThreadsStartOnTheSchedulersThread)
{
    Scenario scenario;
    // Made before the thread starts, so the map is used from one thread and the task belongs to
    // the scheduler's.
    RecordingTask* task = scenario.task("A");
    std::thread requester([&scenario, task] { emit scenario.m_scheduler.schedule("main", task); });
    // After the join the request has been emitted, so an empty journal shows that it is only
    // queued.
    requester.join();
    EXPECT_TRUE(scenario.m_journal.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(scenario.m_journal.join(' '), "A.go");
}

TEST(Scheduler, WaitForBackgroundTasksKeepsTheEventLoopRunning)
{
    Scenario scenario;
    scenario.m_scheduler.waitForBackgroundTasks(); // nothing runs: returns at once

    scenario.run("background G; background H");
    EXPECT_TRUE(scenario.m_scheduler.hasBackgroundTask());
    // Both end from timers, which only fire while the wait runs the loop.
    QTimer::singleShot(0, [&scenario] { scenario.task("G")->end(); });
    // The inner timer is set when the outer one fires, which puts H's end later than G's and
    // leaves room for H to be started first.
    QTimer::singleShot(0, [&scenario] { QTimer::singleShot(0, [&scenario] { scenario.task("H")->end(); }); });
    scenario.m_scheduler.waitForBackgroundTasks();
    EXPECT_FALSE(scenario.m_scheduler.hasBackgroundTask());
    EXPECT_TRUE(scenario.task("H")->hasFinished());
}

TEST(Scheduler, WaitEndsWhenTheBackgroundTaskIsDestroyed)
{
    Scenario scenario;
    scenario.run("background G");
    // G goes without end() being called, so the destruction itself has to end the wait.
    QTimer::singleShot(0, [&scenario] { scenario.m_tasks.erase("G"); });
    scenario.m_scheduler.waitForBackgroundTasks();
    EXPECT_FALSE(scenario.m_scheduler.hasBackgroundTask());
}

// After a required launcher update was downloaded the scheduler is blocked:
// a queued background task can never start, so the wait must not count it.
TEST(Scheduler, WaitIgnoresBackgroundTasksThatCannotStartWhileBlocked)
{
    const auto waitGuarded = [](Scenario& scenario) {
        // Without a bound the wait would never return; the guard lets a
        // failing test end.
        bool guardFired = false;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            guardFired = true;
            emit scenario.m_scheduler.backgroundTasksDone();
        });
        // Has to start before the wait, whose loop is what can fire it. On an early return the
        // guard is destroyed along with its connection, before the guardFired it refers to.
        guard.start(10000);
        scenario.m_scheduler.waitForBackgroundTasks();
        EXPECT_FALSE(guardFired);
    };

    {
        SCOPED_TRACE("only a queued task, blocked before it could start");
        Scenario scenario;
        // G is requested while A runs and is only queued; the block comes before A ends, so G gets
        // no turn.
        scenario.run("schedule main A; background G; block; finish A");
        EXPECT_FALSE(scenario.task("G")->hasFinished());
        waitGuarded(scenario);
        EXPECT_EQ(scenario.m_journal.join(' '), "A.go");
    }
    {
        SCOPED_TRACE("a running task is waited for, the one queued behind it is not");
        Scenario scenario;
        scenario.run("background G; background H; block");
        QTimer::singleShot(0, [&scenario] { scenario.task("G")->end(); });
        waitGuarded(scenario);
        EXPECT_TRUE(scenario.task("G")->hasFinished());
        EXPECT_FALSE(scenario.task("H")->hasFinished());
    }
    {
        SCOPED_TRACE("blocked while the wait runs");
        Scenario scenario;
        scenario.run("schedule main A; background G");
        // When the wait begins, G could still start after A and so counts. The block arrives from
        // inside the loop and must end a wait already under way, though A is still running.
        QTimer::singleShot(0, [&scenario] { scenario.m_scheduler.block(); });
        waitGuarded(scenario);
        EXPECT_FALSE(scenario.task("G")->hasFinished());
    }
}

TEST(Task, SecondFinishIsIgnored)
{
    QStringList journal;
    RecordingTask task("T", &journal);
    task.end(3);
    task.end(0);
    EXPECT_EQ(task.finishedCount, 1);
    EXPECT_EQ(task.getErrorCode(), 3);
    EXPECT_TRUE(task.isError());
}

TEST(Scheduler, LogsWhatItDecides)
{
    LogCapture log;
    Scenario scenario;
    // Steps are split at spaces, so this name could not be written in one; they go on using the
    // map key A.
    scenario.task("A")->setProperty("name", QStringLiteral("patch info"));
    scenario.run("schedule main A; schedule main B; block; finish A");
    EXPECT_EQ(log.count("Scheduled task \"patch info\""), 1);
    EXPECT_EQ(log.count("Starting task \"patch info\""), 1);
    EXPECT_EQ(log.count("\"patch info\" go:"), 1);
    EXPECT_EQ(log.count("\"patch info\" is still running"), 1);
    EXPECT_EQ(log.count("Finished task \"patch info\""), 1);
    EXPECT_EQ(log.count("Only listening for priority tasks by request"), 1);
}
