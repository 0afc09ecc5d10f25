#pragma once

// Makes the launcher's log pipeline the message handler of a test binary.
// The handler writes nothing to the terminal, so the messages logged during
// each test are kept and printed with the test's result only when it fails.
// In a child process of runInChild they also go to standard error, where the
// parent reads the child's output.
class TestLogging
{
public:
    // After the application object exists and gtest is initialised.
    static void install();
};
