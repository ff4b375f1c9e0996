// Whole lines to the host's two streams, from any thread: a line is never
// interleaved with another.
#pragma once

#include <ostream>
#include <string>

#include "common/mutex.h"
#include "host/base/color.h"

namespace host {

class Printer {
 public:
  // colors: which stream gets colour (host/color.h); none by default.
  Printer(std::ostream& out, std::ostream& err, Colors colors = {})
      : out_(out), err_(err), colors_(colors) {}
  void Out(const std::string& text) {
    const std::string shown = colors_.out ? Colorize(text) : text;
    common::MutexLock lock(&mu_);
    out_ << shown << '\n' << std::flush;
  }
  void Err(const std::string& text) {
    const std::string shown = colors_.err ? Colorize(text) : text;
    common::MutexLock lock(&mu_);
    err_ << shown << '\n' << std::flush;
  }
  // A question: the answer is typed on the same line. On standard error
  // when standard output carries a document (plan --json).
  void Ask(const std::string& text, bool onErr = false) {
    common::MutexLock lock(&mu_);
    (onErr ? err_ : out_) << text << std::flush;
  }

 private:
  common::Mutex mu_;
  std::ostream& out_ ABSL_GUARDED_BY(mu_);
  std::ostream& err_ ABSL_GUARDED_BY(mu_);
  const Colors colors_;
};

}  // namespace host
