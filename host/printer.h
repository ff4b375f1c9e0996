// Whole lines to the host's two streams, from any thread: a line is never
// interleaved with another.
#pragma once

#include <ostream>
#include <string>

#include "common/mutex.h"

namespace host {

class Printer {
 public:
  Printer(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void Out(const std::string& text) {
    common::MutexLock lock(&mu_);
    out_ << text << '\n' << std::flush;
  }
  void Err(const std::string& text) {
    common::MutexLock lock(&mu_);
    err_ << text << '\n' << std::flush;
  }
  // A question: the answer is typed on the same line.
  void Ask(const std::string& text) {
    common::MutexLock lock(&mu_);
    out_ << text << std::flush;
  }

 private:
  common::Mutex mu_;
  std::ostream& out_ ABSL_GUARDED_BY(mu_);
  std::ostream& err_ ABSL_GUARDED_BY(mu_);
};

}  // namespace host
