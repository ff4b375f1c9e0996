// Progress of long operations: while one runs, a line
// "ADDR: Still creating... [10s elapsed]" every 10 seconds.
//
// Threading: Track may be called from any thread; the lines are printed by
// a thread of the Progress, through `print`, which must take whole lines
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace host {

// "10s", "1m5s".
std::string Elapsed(std::chrono::seconds s);

class Progress {
 public:
  using Print = std::function<void(const std::string&)>;
  explicit Progress(Print print, std::chrono::seconds interval = std::chrono::seconds(10));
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

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string address;
    std::string verb;
    Clock::time_point start;
    Clock::time_point next;  // when its next line is due
  };
  void end(uint64_t id);
  void loop();

  const Print print_;
  const std::chrono::seconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> ops_;  // guarded by mu_
  uint64_t nextId_ = 0;            // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  std::thread thread_;
};

}  // namespace host
