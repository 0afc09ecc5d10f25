#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The processes of the machine, as far as the game client tracking asks about
// them. The built-in table reads /proc; tests install a fake.
class ProcessTable
{
public:
    virtual ~ProcessTable();

    static ProcessTable& instance();
    // Tests only: `fake` answers in place of the built-in table until it is
    // replaced again; nullptr brings the built-in table back.
    static void setInstanceForTests(ProcessTable* fake);

    // Pids of every process whose short name (the kernel keeps at most 15
    // characters) is exactly `name`, ended ones not yet collected included.
    // Empty when the table cannot be read.
    virtual QList<qint64> findProcessIds(const QString& name) = 0;
    // The process's arguments, program name first; empty when they cannot be
    // read, also for an ended process (the kernel drops them at the end).
    virtual QStringList arguments(qint64 pid) = 0;
    // When the process started, in milliseconds since the epoch (accurate to
    // about a second); -1 when unknown.
    virtual qint64 startTime(qint64 pid) = 0;
    // True when no process has that pid or the one that had it has ended.
    virtual bool hasEnded(qint64 pid) = 0;
};

// The table of a /proc file system; the root stands for "/proc" so tests can
// read a fixture tree.
class ProcFileTable : public ProcessTable
{
public:
    explicit ProcFileTable(const QString& root = QStringLiteral("/proc"));

    QList<qint64> findProcessIds(const QString& name) override;
    QStringList arguments(qint64 pid) override;
    qint64 startTime(qint64 pid) override;
    bool hasEnded(qint64 pid) override;

private:
    // The fields of /proc/<pid>/stat after the name, which may itself hold
    // spaces and parentheses; the first is the state. Empty when unreadable.
    QList<QByteArray> statFields(qint64 pid) const;
    qint64 bootTimeMsecs() const;

    QString m_root;
};
