/*
 * Installs an executable copy of the fake client in a temporary folder, starts it as a child or as
 * an orphan, and reads back what each process recorded. Records are matched to processes by pid
 * alone, through the files "<pid>.args" and "<pid>.events". The environment variable set by the
 * constructor has to be in place before a client starts, since a child gets its environment at
 * that moment.
 */
#include "fakeclient.h"

#include "processspawner.h"
#include "samplebuild.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {

const char* const recordsVariable = "VYR_FAKE_CLIENT_RECORDS";

// A file that cannot be opened reads as empty, the same as one with nothing in it yet.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

FakeClient::FakeClient()
{
    const SampleFile client = SampleBuild::fakeClient();
    EXPECT_FALSE(client.content.isEmpty()) << "the fake client program cannot be read";
    EXPECT_TRUE(SampleBuild::writeFile(program(), client.content).isEmpty());
    QFile::setPermissions(program(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv(recordsVariable, QFile::encodeName(m_records.path()));
}

FakeClient::~FakeClient()
{
    qunsetenv(recordsVariable);
}

QString FakeClient::program() const
{
    return m_folder.path() + QStringLiteral("/vyrclient");
}

qint64 FakeClient::start(const QStringList& arguments) const
{
    const ProcessSpawner::Result result = ProcessSpawner::instance().spawn(program(), arguments);
    EXPECT_TRUE(result.started()) << result.error.toStdString();
    return result.pid;
}

qint64 FakeClient::startOrphan(const QStringList& arguments) const
{
    const QString pidFile = m_folder.path() + QStringLiteral("/orphan.pid");
    // Without this, a failed run could return the pid left by an earlier call.
    QFile::remove(pidFile);
    const QString script = QStringLiteral("'%1' %2 & echo $! > '%3'").arg(program(), arguments.join(' '), pidFile);
    const ProcessSpawner::Result shell = ProcessSpawner::instance().spawn(QStringLiteral("/bin/sh"), {"-c", script});
    EXPECT_TRUE(shell.started()) << shell.error.toStdString();
    // Waiting reaps the shell and also ensures that its echo has finished before the pid file is
    // read. The client runs on in the background.
    if (!shell.started() || ::waitpid(pid_t(shell.pid), nullptr, 0) != shell.pid)
        return 0;
    const qint64 pid = readAll(pidFile).trimmed().toLongLong();
    EXPECT_GT(pid, 0);
    return pid;
}

QStringList FakeClient::arguments(qint64 pid) const
{
    QByteArray bytes = readAll(QStringLiteral("%1/%2.args").arg(m_records.path()).arg(pid));
    if (bytes.isEmpty())
        return QStringList();
    // Each argument ends with a NUL, so the last one is dropped before splitting: "a\0b\0" gives
    // "a" and "b", without an empty third entry.
    bytes.chop(1);
    QStringList arguments;
    for (const QByteArray& argument : bytes.split('\0'))
        arguments.append(QString::fromUtf8(argument));
    return arguments;
}

QStringList FakeClient::events(qint64 pid) const
{
    const QString text = QString::fromUtf8(readAll(QStringLiteral("%1/%2.events").arg(m_records.path()).arg(pid)));
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList FakeClient::waitForArguments(qint64 pid) const
{
    // A timeout is recorded as a failure without stopping the test, and the list returned may then
    // be empty.
    if (!QTest::qWaitFor([&] { return !arguments(pid).isEmpty(); }, 60000))
        ADD_FAILURE() << "client " << pid << " recorded no arguments";
    return arguments(pid);
}
