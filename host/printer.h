// Whole lines to the host's two streams, from any thread: a line is never
// interleaved with another.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

namespace host {

class Printer {
 public:
  Printer(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void Out(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ << text << '\n' << std::flush;
  }
  void Err(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ << text << '\n' << std::flush;
  }
  // A question: the answer is typed on the same line.
  void Ask(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ << text << std::flush;
  }

 private:
  std::mutex mu_;
  std::ostream& out_;  // guarded by mu_
  std::ostream& err_;  // guarded by mu_
};

}  // namespace host
