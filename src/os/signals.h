#pragma once

#include <atomic>
#include <functional>

#include "base/cancel.h"

namespace fenno {

// Blocks SIGINT and SIGTERM in the calling thread (main, before any thread
// starts) so that every later thread inherits the mask.
void blockTerminationSignals();

// Waits for SIGINT or SIGTERM; returns the signal number, or 0 when `stop`
// became true first (checked at least every 100 ms).
int waitTerminationSignal(const std::atomic<bool>& stop);
// The same, returning 0 once `stop` is cancelled.
int waitTerminationSignal(const CancelContext& stop);

}  // namespace fenno
