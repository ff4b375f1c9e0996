/*
 * Collects what went wrong in a run and prints it, at once or at the end. Errors go out as they
 * come, and those passed as a RunError during the changes are kept to be repeated. Work that is
 * refused or skipped is recorded with its reason by address, so that the reason passes on to
 * dependents, and is counted apart for planning and applying. The closing methods turn these
 * records and the totals of finished changes into the last lines of the run.
 */
#include "host/run/run_report.h"

#include "host/base/natural_order.h"
#include "host/base/terminal_text.h"
#include "host/state/state_store.h"

namespace host {

std::string FormatUndone(const UndoneCounts& counts, const std::string& noun,
                         const std::string& what) {
  // Indexed by Undone: the texts must stay in the order of the enum, and a new reason needs its
  // text here.
  static const char* const kWhy[kUndoneKinds] = {"a dependency failed", "the run was interrupted",
                                                 "the state cannot be written", "the plugin ended"};
  int total = 0, kinds = 0;
  std::string parts;
  for (size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] == 0) continue;
    total += counts[k];
    ++kinds;
    parts += (parts.empty() ? "" : ", ") + std::to_string(counts[k]) + " because " + kWhy[k];
  }
  if (total == 0) return "";
  std::string line =
      "Error: " + std::to_string(total) + " " + noun + (total == 1 ? " " : "s ") + what;
  // With a single reason the total already gives the number, so the part's own is cut off: "3
  // because the run was interrupted" is used from " because" on.
  if (kinds == 1) return line + parts.substr(parts.find(" because"));
  return line + ": " + parts;
}

std::string FormatError(const RunError& e, bool withOperation) {
  std::string head = "Error: " + e.where + ": ";
  // A remote message brings in the operation even when the caller did not ask for it, because the
  // head line then reads as the far end's answer to that operation.
  if (!e.operation.empty() && (withOperation || !e.remoteMessage.empty())) {
    head += e.operation + " failed: ";
  }
  if (e.remoteMessage.empty()) return head + ShowMessage(e.message);
  return head + ShowText(e.remoteMessage) + "\n    " + ShowMessage(e.message);
}

void RunReport::Fail(RunError e) {
  failed_ = true;
  p_.Event(
      RunEvent{kEventError, {{"address", e.where}, {"message", e.message}}, FormatError(e, false)},
      true);
  // Called before mu_ is taken, as Hint locks it too, and before `e` is moved from.
  Hint(e.hint);
  // Errors from before the changes have been printed and are not repeated at the end.
  if (!applying_) return;
  common::MutexLock lock(&mu_);
  changeErrors_.push_back(std::move(e));
}

// Empty parts of the spot are left out of the event's fields. Nothing is added to changeErrors_,
// so PrintFailedEnd neither repeats nor counts such an error.
void RunReport::Fail(const ConfigSpot& spot, const std::string& message) {
  failed_ = true;
  Json fields = Json::object();
  if (!spot.address.empty()) fields["address"] = spot.address;
  if (!spot.provider.empty()) fields["provider"] = spot.provider;
  if (!spot.attribute.empty()) fields["attribute"] = spot.attribute;
  fields["message"] = message;
  p_.Event(RunEvent{kEventError, std::move(fields),
                    "Error: " + spot.Where() + ": " + ShowMessage(message)},
           true);
}

void RunReport::Hint(const std::string& hint) {
  if (hint.empty()) return;
  {
    common::MutexLock lock(&mu_);
    // Test and insertion are one step under the lock, so of two threads bringing the same hint
    // only one prints it.
    if (!hinted_.insert(hint).second) return;
  }
  p_.Err(ShowMessage(hint));
}

// The order of the checks is the precedence when several causes hold: a plugin that ended hides an
// interrupt that came as well.
Undone RunReport::StopReason() const {
  if (pluginEnded_) return kPluginEnded;
  // Work the state cannot record would be lost, or done twice next time.
  if (store_ && store_->WriteFailed()) return kStateUnwritable;
  if (stop_.Requested()) return kInterrupted;
  return kDependencyFailed;
}

bool RunReport::MayStart(const std::string& addr) {
  const Undone why = StopReason();
  // Planning changes nothing; the state's trouble stops the changes only.
  if (why == kDependencyFailed || (why == kStateUnwritable && !applying_)) return true;
  NotDone(addr, why, true);
  return false;
}

void RunReport::NotDone(const std::string& addr, Undone why, bool count) {
  failed_ = true;
  common::MutexLock lock(&mu_);
  skipReason_[addr] = why;
  // The reason is the index into the counts. Without `count` it is still recorded above, for the
  // dependents to find.
  if (count) ++(applying_ ? notAttempted_ : notPlanned_)[why];
}

// If A was refused because of an interrupt, B that depends on A gets kInterrupted, and NotDone
// records it for B, so a C behind B gets it too. A node that failed with an error of its own and
// has no entry gives kDependencyFailed.
void RunReport::Skipped(const std::string& node, const std::string& failedNode, bool count) {
  Undone why = kDependencyFailed;
  {
    common::MutexLock lock(&mu_);
    auto it = skipReason_.find(failedNode);
    if (it != skipReason_.end()) why = it->second;
  }
  // Outside the block above, because NotDone takes mu_ again.
  NotDone(node, why, count);
}

void RunReport::PluginEnded(const std::string& how) {
  failed_ = true;
  // exchange returns the old value, so only the first of several calls failing together prints the
  // line.
  if (!pluginEnded_.exchange(true)) p_.Err("Error: " + how + "; no further operation starts");
}

void RunReport::Unrecorded(const std::string& addr) {
  common::MutexLock lock(&mu_);
  unrecorded_.push_back(addr);
}

void RunReport::PrintNotDone() {
  auto names = [](std::vector<std::string> list) {
    std::string out;
    for (const auto& a : NaturalSorted(std::move(list))) out += (out.empty() ? "" : ", ") + a;
    return out;
  };
  common::MutexLock lock(&mu_);
  if (!unrecorded_.empty()) {
    p_.Err("Error: the plugin ended during the changes of " + names(unrecorded_) +
           "; whether they took effect is unknown, and the state does not record it");
  }
  for (const std::string& line : {FormatUndone(notPlanned_, "resource", "not planned"),
                                  FormatUndone(notAttempted_, "operation", "not attempted")}) {
    if (!line.empty()) p_.Err(line);
  }
}

namespace {

// `what` brings its own punctuation: count(4, "added, ") gives "4 added, ".
std::string count(int n, const std::string& what) { return std::to_string(n) + " " + what; }

}  // namespace

void RunReport::PrintFailedEnd(bool destroying) {
  int notAttempted = 0;
  // A set, so that several errors at one place count once: three errors at two addresses end in "2
  // failed".
  std::set<std::string> failedAt;
  {
    common::MutexLock lock(&mu_);
    for (int n : notAttempted_) notAttempted += n;
    // The events said each error once already.
    const bool repeat = !p_.Events() && !changeErrors_.empty();
    if (repeat) p_.Err("");
    // A set of its own, since hinted_ already holds these hints from their first printing and Hint
    // would suppress them here.
    std::set<std::string> hinted;
    for (const RunError& e : changeErrors_) {
      failedAt.insert(e.where);
      // With events on, nothing is repeated, but the loop still has to fill failedAt for the
      // closing line.
      if (!repeat) continue;
      p_.Err(FormatError(e, true));
      if (!e.hint.empty() && hinted.insert(e.hint).second) p_.Err(ShowMessage(e.hint));
    }
  }
  // Locks mu_ itself, so the block above must have ended.
  PrintNotDone();
  // A run that was only cut short says so in the count above.
  if (failedAt.empty()) return;
  std::string line = destroying ? "Destroy failed: " + count(destroyed_, "destroyed")
                                : "Apply failed: " + count(added_, "added, ") +
                                      count(changed_, "changed, ") + count(destroyed_, "destroyed");
  std::string tail = count(static_cast<int>(failedAt.size()), "failed");
  if (notAttempted > 0) tail += ", " + count(notAttempted, "not attempted");
  p_.Err(line + "; " + tail + ".");
}

// Does not look at failed_: whether the run deserves a "complete" line is for the caller to
// decide. The event carries all three totals for a destroy too, while its text names only the
// destroyed ones.
void RunReport::PrintSummary(bool destroying) {
  RunEvent summary{kEventSummary,
                   {{"operation", destroying ? "destroy" : "apply"},
                    {"add", added_.load()},
                    {"change", changed_.load()},
                    {"destroy", destroyed_.load()}},
                   ""};
  summary.text =
      destroying ? "\nDestroy complete! Resources: " + std::to_string(destroyed_) + " destroyed."
                 : "\nApply complete! Resources: " + std::to_string(added_) + " added, " +
                       std::to_string(changed_) + " changed, " + std::to_string(destroyed_) +
                       " destroyed.";
  p_.Event(summary);
}

}  // namespace host
