#pragma once

class EventLogger;

// Content delivery, the settings model and the client tracking report their
// telemetry through sinks of their own, so they never depend on the recorder. Start-up plugs
// the recorder into every one of them here, once; from then on each of their
// events becomes the matching event of the recorder.
namespace ContentEventSinks {

// The recorder must outlive the sinks: the process-wide one does.
void install(EventLogger* recorder);

// Empties every sink again (tests whose recorder goes away).
void remove();

} // namespace ContentEventSinks
