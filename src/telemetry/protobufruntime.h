#pragma once

#include <QString>

// The protocol-buffer runtime that the telemetry schemas were generated for.
class ProtobufRuntime
{
public:
    // Ends the process when the linked protobuf library cannot run the code
    // generated and compiled against our headers. Start-up calls it before
    // the first message is built.
    static void verifyVersion();

    // The runtime's version as "major.minor.patch", for the logs and the
    // crash-report context.
    static QString version();
};
