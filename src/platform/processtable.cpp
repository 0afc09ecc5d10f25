#include "processtable.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace {

ProcessTable* fakeInstance = nullptr;

// Files under /proc report a size of 0, so they are read to their end in one
// go rather than by their size.
QByteArray readProcFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QByteArray();
    return file.readAll();
}

// Position of the start time in the fields after the name: the fifth line
// of proc(5) numbers it 22, the state (the first field here) 3.
constexpr int startTimeField = 22 - 3;

} // namespace

ProcessTable::~ProcessTable() = default;

ProcessTable& ProcessTable::instance()
{
    static ProcFileTable builtIn;
    return fakeInstance ? *fakeInstance : builtIn;
}

void ProcessTable::setInstanceForTests(ProcessTable* fake)
{
    fakeInstance = fake;
}

ProcFileTable::ProcFileTable(const QString& root) : m_root(root) {}

QList<qint64> ProcFileTable::findProcessIds(const QString& name)
{
    QList<qint64> pids;
    const QByteArray wanted = name.toUtf8();
    const QStringList entries = QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || pid <= 0)
            continue;
        // A process that ends during the walk simply has no name any more.
        QByteArray comm = readProcFile(m_root + QLatin1Char('/') + entry + QStringLiteral("/comm"));
        if (comm.endsWith('\n'))
            comm.chop(1);
        if (!comm.isEmpty() && comm == wanted)
            pids.append(pid);
    }
    return pids;
}

QStringList ProcFileTable::arguments(qint64 pid)
{
    const QByteArray cmdline = readProcFile(QStringLiteral("%1/%2/cmdline").arg(m_root).arg(pid));
    if (cmdline.isEmpty())
        return QStringList();
    QList<QByteArray> parts = cmdline.split('\0');
    // Every argument ends with a NUL, so the last part is the empty rest.
    if (cmdline.endsWith('\0'))
        parts.removeLast();
    QStringList arguments;
    arguments.reserve(parts.size());
    for (const QByteArray& part : qAsConst(parts))
        arguments.append(QString::fromUtf8(part));
    return arguments;
}

QList<QByteArray> ProcFileTable::statFields(qint64 pid) const
{
    const QByteArray stat = readProcFile(QStringLiteral("%1/%2/stat").arg(m_root).arg(pid));
    const int nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return QList<QByteArray>();
    return stat.mid(nameEnd + 1).simplified().split(' ');
}

qint64 ProcFileTable::bootTimeMsecs() const
{
    const QList<QByteArray> lines = readProcFile(m_root + QStringLiteral("/stat")).split('\n');
    for (const QByteArray& line : lines) {
        if (!line.startsWith("btime "))
            continue;
        bool ok = false;
        const qint64 seconds = line.mid(6).trimmed().toLongLong(&ok);
        return ok ? seconds * 1000 : -1;
    }
    return -1;
}

qint64 ProcFileTable::startTime(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const qint64 bootTime = bootTimeMsecs();
    if (fields.size() <= startTimeField || ticksPerSecond <= 0 || bootTime < 0)
        return -1;
    bool ok = false;
    const qint64 ticks = fields.at(startTimeField).toLongLong(&ok);
    if (!ok || ticks < 0)
        return -1;
    return bootTime + ticks * 1000 / ticksPerSecond;
}

bool ProcFileTable::hasEnded(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    if (fields.isEmpty() || fields.first().isEmpty())
        return true;
    // Z: ended, its exit not yet collected; X: being removed.
    const char state = fields.first().at(0);
    return state == 'Z' || state == 'X';
}
