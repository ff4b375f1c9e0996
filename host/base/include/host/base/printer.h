// Whole lines to the host's two streams, from any thread: a line is never
// interleaved with another.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "common/mutex.h"
#include "host/base/color.h"
#include "host/base/run_event.h"

namespace host {

class Printer {
 public:
  // colors: which stream gets colour (host/color.h); none by default.
  // events: standard output holds only events, one JSON object a line
  // (apply --json, destroy --json): see Event, Out and Err.
  Printer(std::ostream& out, std::ostream& err, Colors colors = {}, bool events = false)
      : out_(out), err_(err), colors_(events ? Colors{} : colors), events_(events) {}
  // Events mode with the events handed to `sink` (from the printing
  // thread) instead of printed: for a command that prints them as one
  // document at its end.
  using Sink = std::function<void(const RunEvent&)>;
  Printer(std::ostream& out, std::ostream& err, Sink sink)
      : out_(out), err_(err), colors_(), events_(true), sink_(std::move(sink)) {}

  // An event: its JSON line on standard output in events mode, else its
  // text on standard output (or on standard error when toErr).
  void Event(const RunEvent& e, bool toErr = false) {
    if (!events_) return toErr ? Err(e.text) : Out(e.text);
    if (sink_) return sink_(e);
    const std::string line = e.Line();
    common::MutexLock lock(&mu_);
    out_ << line << '\n' << std::flush;
  }
  // In events mode, a line that is not an event goes to standard error.
  void Out(const std::string& text) {
    if (events_) return Err(text);
    const std::string shown = colors_.out ? Colorize(text) : text;
    common::MutexLock lock(&mu_);
    out_ << shown << '\n' << std::flush;
  }
  // In events mode a line that opens with "Error: " or "Warning: " (the
  // marks Colorize paints too) is an error or warning event.
  void Err(const std::string& text) {
    if (events_ && marked(text)) return;
    const std::string shown = colors_.err ? Colorize(text) : text;
    common::MutexLock lock(&mu_);
    err_ << shown << '\n' << std::flush;
  }
  // Whether standard output holds events only (see the constructors).
  bool Events() const { return events_; }
  // A question: the answer is typed on the same line. On standard error
  // when standard output carries a document (plan --json).
  void Ask(const std::string& text, bool onErr = false) {
    common::MutexLock lock(&mu_);
    (onErr ? err_ : out_) << text << std::flush;
  }

 private:
  // Prints text as the event its mark names; false when it has none.
  bool marked(const std::string& text) {
    for (const auto& [mark, type] :
         {std::pair{"Error: ", kEventError}, std::pair{"Warning: ", kEventWarning}}) {
      const std::string_view m(mark);
      if (text.compare(0, m.size(), m) != 0) continue;
      Event(RunEvent{type, {{"message", text.substr(m.size())}}, text});
      return true;
    }
    return false;
  }

  common::Mutex mu_;
  std::ostream& out_ ABSL_GUARDED_BY(mu_);
  std::ostream& err_ ABSL_GUARDED_BY(mu_);
  const Colors colors_;
  const bool events_;
  const Sink sink_;
};

}  // namespace host
