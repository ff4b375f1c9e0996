// Progress of long operations: while one runs, a progress event (its text
// "ADDR: Still creating... [10s elapsed]") every 10 seconds; for a step that
// is not a resource's, "STEP... [10s elapsed]".
//
// Threading: Track may be called from any thread; the lines are printed by
// a thread of the Progress, through `print`, which must take whole lines
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "host/base/run_event.h"

namespace host {

// "10s", "1m5s".
std::string Elapsed(std::chrono::seconds s);

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  using Print = std::function<void(const RunEvent&)>;
  // Reads the steady clock and prints the lines from a thread of its own.
  explicit Progress(Print print, std::chrono::seconds interval = std::chrono::seconds(10));
  // No thread: the time comes from `now`, and lines are printed only by Tick
  // (a test drives it so, without waiting).
  Progress(Print print, std::chrono::seconds interval, std::function<Clock::time_point()> now);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One operation under way, from construction to destruction.
  class Op {
   public:
    Op(Op&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    ~Op() {
      if (owner_) owner_->end(id_);
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    Op& operator=(Op&&) = delete;

   private:
    friend class Progress;
    Op(Progress* owner, uint64_t id) : owner_(owner), id_(id) {}
    Progress* owner_;
    uint64_t id_;
  };

  // verb: "creating", "modifying", "destroying" or "reading".
  Op Track(std::string address, std::string verb);
  // A step that is not a resource's: "STEP... [10s elapsed]" ("Connecting
  // to 10.0.0.1:443... [10s elapsed]").
  Op TrackStep(std::string step) { return Track(std::move(step), ""); }

  // Prints the lines due now, on the calling thread.
  void Tick();

 private:
  struct Entry {
    std::string address;
    std::string verb;
    Clock::time_point start;
    Clock::time_point next;  // when its next line is due
  };
  void end(uint64_t id);
  void loop();
  // The lines due at `now`; each one's next line becomes due an interval on.
  std::vector<RunEvent> dueLines(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Print print_;
  const std::chrono::seconds interval_;
  const std::function<Clock::time_point()> now_;
  common::Mutex mu_;
  std::map<uint64_t, Entry> ops_ ABSL_GUARDED_BY(mu_);
  uint64_t nextId_ ABSL_GUARDED_BY(mu_) = 0;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  // When the thread's wait ends by itself (max: no line due). An operation
  // that starts wakes it only when its first line is due before that, so a
  // run of short operations does not wake it once each.
  Clock::time_point waitUntil_ ABSL_GUARDED_BY(mu_) = Clock::time_point::max();
  bool wake_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace host
