#pragma once

class EventLogger;

// Content delivery reports its telemetry through sinks of its own, so it
// never depends on the recorder. Start-up plugs the recorder into every one
// of them here, once; from then on each content event becomes the matching
// event of the recorder.
namespace ContentEventSinks {

// The recorder must outlive the sinks: the process-wide one does.
void install(EventLogger* recorder);

// Empties every sink again (tests whose recorder goes away).
void remove();

} // namespace ContentEventSinks
