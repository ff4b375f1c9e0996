// --lock-timeout: waiting for the state's lock that another run holds,
// instead of failing at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "host/base/stop_request.h"
#include "host/state/state.h"
#include "host/state/state_backend.h"

namespace host {

// StateLock::Acquire, tried again every 100 ms for up to `timeout` while
// another run holds the lock (and no stop is requested). `waiting` is
// called once, before the first wait. Any other failure ends it at once.
// After the timeout the error is the lock's, with how long it waited.
absl::StatusOr<std::unique_ptr<StateLock>> AcquireWaiting(const std::string& statePath,
                                                          std::chrono::milliseconds timeout,
                                                          const StopRequest* stop,
                                                          const std::function<void()>& waiting);

// The same for any backend's lock: its TryLock, tried again every 100 ms.
absl::StatusOr<std::unique_ptr<HeldLock>> AcquireWaiting(StateBackend& backend,
                                                         std::chrono::milliseconds timeout,
                                                         const StopRequest* stop,
                                                         const std::function<void()>& waiting);

// "30s", "2m", "1.5s", "500ms": the duration as given on the command line
// would show it.
std::string ShowDuration(std::chrono::milliseconds d);

}  // namespace host
