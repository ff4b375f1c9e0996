/*
 * Keeps a table of the operations under way and turns those that are due into progress events.
 * Track adds an entry and returns an Op whose destructor erases it again. Either the thread's loop
 * or a caller's Tick collects the due lines under mu_ and prints them after releasing it.
 */
#include "host/run/progress.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace host {

// Minutes are the largest unit: 59 gives "59s", 65 gives "1m5s" and 3600 gives "60m0s".
std::string Elapsed(std::chrono::seconds s) {
  const long total = static_cast<long>(s.count());
  if (total < 60) return std::to_string(total) + "s";
  return std::to_string(total / 60) + "m" + std::to_string(total % 60) + "s";
}

// thread_ is declared last in the class, so the mutex, the table and the flags exist before loop()
// first reads them.
Progress::Progress(Print print, std::chrono::seconds interval)
    : print_(std::move(print)),
      interval_(interval),
      now_([] { return Clock::now(); }),
      thread_([this] {
        pthread_setname_np(pthread_self(), "progress");
        loop();
      }) {}

Progress::Progress(Print print, std::chrono::seconds interval,
                   std::function<Clock::time_point()> now)
    : print_(std::move(print)), interval_(interval), now_(std::move(now)) {}

Progress::~Progress() {
  {
    common::MutexLock lock(&mu_);
    stop_ = true;
  }
  // Joined after mu_ is released, since loop() needs it to see stop_. The constructor that takes
  // `now` starts no thread, hence the joinable check.
  if (thread_.joinable()) thread_.join();
}

namespace {

// The event's action for an operation's verb, as its start event names it.
std::string actionOf(const std::string& verb) {
  if (verb == "creating") return "create";
  if (verb == "modifying") return "update";
  if (verb == "destroying") return "delete";
  if (verb == "reading") return "read";
  return verb;
}

}  // namespace

Progress::Op Progress::Track(std::string address, std::string verb) {
  common::MutexLock lock(&mu_);
  const uint64_t id = nextId_++;
  const auto now = now_();
  const auto next = now + interval_;
  ops_.emplace(id, Entry{std::move(address), std::move(verb), now, next});
  // With a 10s interval, an operation started at 0s makes the thread wait until 10s; one started
  // at 3s is due at 13s and leaves it asleep.
  if (next < waitUntil_) wake_ = true;
  // The Op keeps a plain pointer to this Progress, which must outlive it.
  return Op(this, id);
}

// A line collected just before the erase may still be printed after the operation has ended.
void Progress::end(uint64_t id) {
  common::MutexLock lock(&mu_);
  ops_.erase(id);
}

void Progress::loop() {
  mu_.Lock();
  while (!stop_) {
    auto due = Clock::time_point::max();
    for (const auto& [id, e] : ops_) due = std::min(due, e.next);
    // Woken early when the Progress stops or an operation starts whose line
    // is due before `due`.
    waitUntil_ = due;
    // Cleared under the same hold of mu_ that computed `due`, so no Track can slip in between and
    // have its wake-up lost.
    wake_ = false;
    auto woken = [this] {
      mu_.AssertHeld();
      return stop_ || wake_;
    };
    if (due == Clock::time_point::max()) {
      mu_.Await(common::Condition(&woken));
      continue;
    }
    // Only the remaining span is carried from the steady clock to absl's clock. Should the wait
    // end early, dueLines returns nothing and the loop waits again.
    const absl::Time deadline = absl::Now() + absl::FromChrono(due - Clock::now());
    if (mu_.AwaitWithDeadline(common::Condition(&woken), deadline)) continue;
    const std::vector<RunEvent> lines = dueLines(Clock::now());
    // Printed unlocked: an operation that ends meanwhile must not wait for
    // the output.
    mu_.Unlock();
    for (const auto& l : lines) print_(l);
    mu_.Lock();
  }
  mu_.Unlock();
}

void Progress::Tick() {
  std::vector<RunEvent> lines;
  {
    common::MutexLock lock(&mu_);
    lines = dueLines(now_());
  }
  for (const auto& l : lines) print_(l);
}

std::vector<RunEvent> Progress::dueLines(Clock::time_point now) {
  std::vector<RunEvent> lines;
  for (auto& [id, e] : ops_) {
    if (e.next > now) continue;
    // Counted to the due time and not to `now`, so a line printed at 10.4s still says 10s.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.next - e.start);
    if (e.verb.empty()) {  // a step of its own
      lines.push_back(RunEvent{kEventProgress,
                               {{"step", e.address}, {"elapsed_seconds", secs.count()}},
                               e.address + "... [" + Elapsed(secs) + " elapsed]"});
    } else {
      lines.push_back(RunEvent{
          kEventProgress,
          {{"address", e.address}, {"action", actionOf(e.verb)}, {"elapsed_seconds", secs.count()}},
          e.address + ": Still " + e.verb + "... [" + Elapsed(secs) + " elapsed]"});
    }
    // Advances one interval per call: if the first Tick comes at 35s it reports 10s, and the next
    // one 20s.
    e.next += interval_;
  }
  return lines;
}

}  // namespace host
