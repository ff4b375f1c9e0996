#include "plugin/call_pool.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace plugin {

CallPool::CallPool(size_t maxThreads) : maxThreads_(maxThreads > 0 ? maxThreads : 1) {}

CallPool::~CallPool() { Join(); }

void CallPool::Run(std::function<void()> task) {
  if (enqueue(task)) return;
  task();  // no pool thread will take it: answer here rather than not at all
}

bool CallPool::enqueue(std::function<void()>& task) {
  common::MutexLock lock(&mu_);
  if (ending_) return false;
  tasks_.push_back(std::move(task));
  if (waiting_ >= tasks_.size() || threads_.size() >= maxThreads_) return true;
  try {
    threads_.emplace_back([this] { loop(); });
    return true;
  } catch (const std::system_error&) {
    if (!threads_.empty()) return true;  // the threads there will take it
  }
  task = std::move(tasks_.back());
  tasks_.pop_back();
  return false;
}

bool CallPool::WaitIdle(absl::Time deadline) {
  common::MutexLock lock(&mu_);
  return mu_.AwaitWithDeadline(common::Condition(this, &CallPool::idle), deadline);
}

void CallPool::Join() {
  std::vector<std::thread> threads;
  {
    common::MutexLock lock(&mu_);
    ending_ = true;
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void CallPool::loop() {
  // Named for top and perf: it would carry the name of the gRPC thread that started it.
  pthread_setname_np(pthread_self(), "call-pool");
  mu_.Lock();
  for (;;) {
    ++waiting_;
    mu_.Await(common::Condition(this, &CallPool::hasWorkOrEnds));
    --waiting_;
    if (tasks_.empty()) break;  // ending, and nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    mu_.Unlock();
    task();
    task = nullptr;  // what the task holds goes before the next one starts
    mu_.Lock();
    --running_;
  }
  mu_.Unlock();
}

bool CallPool::hasWorkOrEnds() const { return !tasks_.empty() || ending_; }

bool CallPool::idle() const { return tasks_.empty() && running_ == 0; }

}  // namespace plugin
