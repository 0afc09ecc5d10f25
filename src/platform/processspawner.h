#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Starts programs for the launcher, detached from it in all but parenthood:
// the arguments go to the program as a vector (no shell reads them), the
// program leads a session of its own, so a signal to the launcher's terminal
// or process group does not reach it, and its standard streams are
// /dev/null. The launcher stays its parent, so the program's exit code comes
// back to the launcher. The built-in spawner uses posix_spawn; tests install
// a fake.
class ProcessSpawner
{
public:
    struct Result {
        qint64 pid = 0;
        QString error; // empty when the program runs
        bool started() const { return error.isEmpty(); }
    };

    virtual ~ProcessSpawner();

    static ProcessSpawner& instance();
    // Tests only: `fake` starts programs in place of the built-in spawner
    // until it is replaced again; nullptr brings the built-in one back.
    static void setInstanceForTests(ProcessSpawner* fake);

    // `program` is a path; the program receives it as its first argument,
    // followed by `arguments`.
    virtual Result spawn(const QString& program, const QStringList& arguments) = 0;
};
