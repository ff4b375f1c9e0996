// CallPool: the threads that run the host's calls that wait (for the
// appliance), so that gRPC's few handler threads never block.
//
// Threads start as calls need them, up to `maxThreads`, and then stay, idle,
// for the next call until Join: starting a thread per call cost as much CPU
// as the gRPC call itself. A call that finds every thread busy waits in
// order for the first one free.
//
// Threading: Run and WaitIdle may be called from any thread; Join once, from
// the owner, after the last Run. The lock is a std::mutex, not an
// absl::Mutex: Debian's absl is not built for ThreadSanitizer, which then
// sees none of an absl::Mutex's ordering and reports every access it guards
// as a race, and these threads run every call the plugin serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  // Lets every queued task run, then ends and joins the threads.
  void Join();

 private:
  // Queues `task`, starting a thread when needed; false (and `task` left
  // with the caller) when no pool thread can run it.
  bool enqueue(std::function<void()>& task);
  void loop();

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable wake_;  // a task was queued, or the pool ends
  std::condition_variable idle_;  // the last task finished
  // Guarded by mu_:
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;  // threads waiting for a task
  size_t running_ = 0;  // tasks under way
  bool ending_ = false;
};

}  // namespace plugin
