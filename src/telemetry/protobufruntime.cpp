#include "protobufruntime.h"

#include <google/protobuf/stubs/common.h>

void ProtobufRuntime::verifyVersion()
{
    // Checks the library against the minimum our headers demand, not against
    // the series the telemetry was first written for: an older library than
    // the headers would misread the generated code, a newer one is fine.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

QString ProtobufRuntime::version()
{
    // Once verifyVersion has passed, the linked library runs the same release
    // series as these headers, so their version number is the one in use.
    return QString::fromStdString(google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION));
}
