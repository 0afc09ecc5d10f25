#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QProcess;

// Gives each test binary a home of its own, so settings, key-ring files,
// caches and logs of one run never meet those of another or the user's.
class TestEnvironment
{
public:
    // Must run before any Qt object exists: Qt caches the standard folders.
    static void prepareProcess();
    static QString root();

    // Empties both settings stores and forgets the Config singleton.
    static void resetSettings();

    // True in a process started by runInChild.
    static bool isChild();

    struct ChildResult {
        int exitCode = -1;
        bool crashed = false;
        QByteArray output;
    };
    // Runs one test case of this binary in a fresh process (same home), for
    // cases that must start from untouched singletons or that end the process.
    static ChildResult runInChild(const QString& testName, const QProcessEnvironment& extra = {},
                                  int timeoutMs = 120000);
    // Starts one case in a fresh process and returns at once, for a test that
    // ends the child itself (a kill in the middle of its work).
    static std::unique_ptr<QProcess> startChild(const QString& testName, const QProcessEnvironment& extra = {});
    // Runs one case in a fresh process and records a test failure unless it
    // ran and passed there.
    static void expectChildPasses(const QString& testName);
};
