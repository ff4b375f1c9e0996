#include "plugin/call_pool.h"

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
  std::lock_guard<std::mutex> lock(mu_);
  if (ending_) return false;
  tasks_.push_back(std::move(task));
  if (waiting_ >= tasks_.size()) {
    wake_.notify_one();
    return true;
  }
  if (threads_.size() >= maxThreads_) return true;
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

bool CallPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return tasks_.empty() && running_ == 0; });
}

void CallPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
    threads.swap(threads_);
    wake_.notify_all();
  }
  for (std::thread& t : threads) t.join();
}

void CallPool::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return !tasks_.empty() || ending_; });
    --waiting_;
    if (tasks_.empty()) return;  // ending, and nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the next one starts
    lock.lock();
    if (--running_ == 0 && tasks_.empty()) idle_.notify_all();
  }
}

}  // namespace plugin
