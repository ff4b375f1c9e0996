/*
 * Prints a line at each interval for operations still under way. Track adds an entry and its Op
 * removes it through end, while one thread runs loop, sleeping until the earliest due time; the
 * mutex guards what they share.
 */
#include "host/progress.h"

#include <algorithm>
#include <vector>

namespace host {

std::string Elapsed(std::chrono::seconds s) {
  const long total = static_cast<long>(s.count());
  if (total < 60) return std::to_string(total) + "s";
  return std::to_string(total / 60) + "m" + std::to_string(total % 60) + "s";
}

// The thread starts last, when the members loop uses are already built.
Progress::Progress(Print print, std::chrono::seconds interval)
    : print_(std::move(print)), interval_(interval), thread_([this] { loop(); }) {}

Progress::~Progress() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Progress::Op Progress::Track(std::string address, std::string verb) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = nextId_++;
  const auto now = Clock::now();
  ops_.emplace(id, Entry{std::move(address), std::move(verb), now, now + interval_});
  cv_.notify_all();
  return Op(this, id);
}

void Progress::end(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.erase(id);
}

void Progress::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    auto due = Clock::time_point::max();
    for (const auto& [id, e] : ops_) due = std::min(due, e.next);
    if (due == Clock::time_point::max()) {
      cv_.wait(lock);
      continue;
    }
    // A wake before the deadline may mean a new entry or a stop, so everything is looked at again.
    if (cv_.wait_until(lock, due) != std::cv_status::timeout) continue;
    const auto now = Clock::now();
    std::vector<std::string> lines;
    for (auto& [id, e] : ops_) {
      if (e.next > now) continue;
      // Counted to the due time, not to now, so a late line still reads 10s or 20s.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.next - e.start);
      lines.push_back(e.address + ": Still " + e.verb + "... [" + Elapsed(secs) + " elapsed]");
      e.next += interval_;
    }
    // Printed unlocked: an operation that ends meanwhile must not wait for
    // the output.
    lock.unlock();
    for (const auto& l : lines) print_(l);
    lock.lock();
  }
}

}  // namespace host
