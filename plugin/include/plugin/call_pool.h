// CallPool: the threads that run the host's calls that wait (for the
// appliance), so that gRPC's few handler threads never block.
//
// Threads start as calls need them, up to `maxThreads`, and then stay, idle,
// for the next call until Join: starting a thread per call cost as much CPU
// as the gRPC call itself. A call that finds every thread busy waits in
// order for the first one free.
//
// Threading: Run and WaitIdle may be called from any thread; Join once, from
// the owner, after the last Run.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/time/time.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace plugin {

class CallPool {
 public:
  explicit CallPool(size_t maxThreads);
  // Joins, as Join does.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs `task` on a pool thread, at once when one is idle or may still be
  // started, else after the tasks queued before it. When no thread can be
  // started at all, or after Join, runs it on the calling thread.
  void Run(std::function<void()> task);

  // True when no task is queued or running any more, waiting until
  // `deadline` at most.
  bool WaitIdle(absl::Time deadline);

  // Lets every queued task run, then ends and joins the threads.
  void Join();

 private:
  // Queues `task`, starting a thread when needed; false (and `task` left
  // with the caller) when no pool thread can run it.
  bool enqueue(std::function<void()>& task);
  void loop();
  bool hasWorkOrEnds() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t maxThreads_;
  common::Mutex mu_;
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  size_t waiting_ ABSL_GUARDED_BY(mu_) = 0;  // threads waiting for a task
  size_t running_ ABSL_GUARDED_BY(mu_) = 0;  // tasks under way
  bool ending_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace plugin
