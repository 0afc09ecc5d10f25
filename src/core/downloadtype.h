#pragma once

// What an index download is for. The values are those of the telemetry
// enumeration the failed-file event carries, which also has Unknown and a
// legacy layout that no download uses.
enum class DownloadType {
    Unknown = 0,
    LauncherBinaries = 1,
    ClientBinaries = 2,
    ClientPrefetch = 3,
    ClientFullPayload = 4,
    Wine = 5,
};
