#pragma once

#include <functional>

// Spins the caller's event loop until the condition holds or the guard time
// passes; true when it held. Checks again whenever events were processed and
// at least every 20 ms, so no test depends on a fixed sleep.
bool waitForCondition(const std::function<bool()>& condition, int guardMs = 60000);
