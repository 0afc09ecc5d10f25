#pragma once

// Why a launcher update could not be installed. The values travel unchanged
// as the error code of the update telemetry; 6 and 8 are not used.
enum LauncherUpdateErrors : int {
    UPDATE_STILL_DOWNLOADING = 1,    // the build is still being downloaded
    UPDATE_NOT_VERIFIED = 2,         // the build's files are not verified
    UPDATE_INDEX_UNREADABLE = 3,     // the build's launcher index cannot be read
    UPDATE_UPDATER_MISSING = 4,      // the index names no updater
    UPDATE_UPDATER_NOT_COPIED = 5,   // the updater could not be copied
    UPDATE_UPDATER_NOT_STARTED = 7,  // the updater could not be started
    UPDATE_NOT_APPLIED = 9,          // the updater did not update the launcher (seen at the next start)
};
