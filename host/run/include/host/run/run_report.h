// What a run did not do and why, what it may have left unrecorded, the
// errors it reported and the one-time hints: kept while the run goes on,
// printed at its end. Errors and hints are printed as they come; a failed
// run's changes end with their errors again and a closing line.
//
// Threading: every method may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "host/base/printer.h"
#include "host/base/stop_request.h"

namespace host {

class StateStore;

// Why a run left work undone.
enum Undone { kDependencyFailed, kInterrupted, kStateUnwritable, kPluginEnded, kUndoneKinds };
using UndoneCounts = std::array<int, kUndoneKinds>;

// One line for all of it: "Error: 37 operations not attempted because the
// run was interrupted", or with a count per reason when there are several
// ("Error: 5 operations not attempted: 2 because a dependency failed, 3
// because ..."); empty when nothing was left undone. noun is singular
// ("operation"); what says what was not done ("not attempted").
std::string FormatUndone(const UndoneCounts& counts, const std::string& noun,
                         const std::string& what);

// One error of a run, as the plugin or the host gave it.
struct RunError {
  std::string where;      // the resource's address, or what failed ("provider \"x\"")
  std::string operation;  // "create", "update", "destroy", "read", ...; empty: none to name
  std::string message;    // the error's full text, shown escaped
  std::string hint;       // how to mend the cause; may be empty
  // The far end's own sentence (the appliance's message); empty: none. The
  // terminal leads with it and indents the full text under it.
  std::string remoteMessage;
};

// The lines of an error for the terminal. Without a remote message:
// "Error: WHERE: MESSAGE", with "OPERATION failed: " before the message
// when `withOperation`; with one: "Error: WHERE: OPERATION failed: REMOTE"
// and the full text under it, every line indented by four blanks. Texts
// from the plugin are shown escaped.
std::string FormatError(const RunError& e, bool withOperation);

// Where in the configuration a mistake is: a resource (its address) or the
// provider's settings (its name), and the attribute, when it is about one.
struct ConfigSpot {
  std::string address;
  std::string provider;
  std::string attribute;
  // As Fail names it: the address, or `provider "NAME"`.
  std::string Where() const { return address.empty() ? "provider \"" + provider + "\"" : address; }
};

class RunReport {
 public:
  RunReport(Printer& printer, const StopRequest& stop) : p_(printer), stop_(stop) {}

  // The store whose failed writes stop the changes (none for plan).
  void SetStore(const StateStore* store) { store_ = store; }
  // The plan is done; what is not done now counts as not attempted.
  void StartApplying() { applying_ = true; }

  // The error as FormatError gives it (no operation named unless there is
  // a remote message); then the hint, if any, once per run. Errors of the
  // changes (after StartApplying) are kept for PrintFailedEnd.
  void Fail(RunError e);
  void Fail(const std::string& where, const std::string& message, const std::string& hint = "") {
    Fail(RunError{where, "", message, hint, ""});
  }
  // A mistake in the configuration, printed as Fail(spot.Where(), message);
  // its error event names the spot's parts ("address" or "provider", and
  // "attribute").
  void Fail(const ConfigSpot& spot, const std::string& message);
  // "Error: MESSAGE" (the host's own words, not escaped); the run fails.
  void Error(const std::string& message) {
    failed_ = true;
    p_.Err("Error: " + message);
  }
  void Warning(const std::string& message) { p_.Err("Warning: " + message); }
  // A failure reported otherwise (or needing no report).
  void MarkFailed() { failed_ = true; }
  bool Failed() const { return failed_; }
  // A line for the user on how to mend a cause, printed the first time it
  // comes only.
  void Hint(const std::string& hint);

  // Why nothing more may start; kDependencyFailed when work may go on.
  Undone StopReason() const;
  // False, and counted, when the run must not start more work on addr.
  bool MayStart(const std::string& addr);
  // addr was not done (counted when `count`); its dependents are skipped
  // for the same reason.
  void NotDone(const std::string& addr, Undone why, bool count);
  // node was not run because failedNode failed (or was not done); counted
  // when `count` (it had something to do).
  void Skipped(const std::string& node, const std::string& failedNode, bool count = true);

  // The plugin ended: reported the first time (`how`, with "; no further
  // operation starts"); true from then on.
  void PluginEnded(const std::string& how);
  bool HasPluginEnded() const { return pluginEnded_; }
  // A change under way when the plugin ended: whether it took effect is
  // unknown.
  void Unrecorded(const std::string& addr);

  // Changes on disk, for the summary.
  void Added() { ++added_; }
  void Changed() { ++changed_; }
  void Destroyed() { ++destroyed_; }

  // The lines of what was left undone and unrecorded (nothing when all
  // was done).
  void PrintNotDone();
  // "Apply complete! ..." or "Destroy complete! ...".
  void PrintSummary(bool destroying);
  // Whether the changes started (StartApplying).
  bool Applying() const { return applying_; }
  // The end of a failed run that reached its changes: each error of the
  // changes again, with its operation and hint, after a blank line; then
  // the lines of PrintNotDone; then, when a change failed, one closing
  // line, "Apply failed: 4 added, 0 changed, 0 destroyed; 1 failed."
  // ("Destroy failed: 3 destroyed; 1 failed."; with ", N not attempted"
  // when work was left undone). All on standard error.
  void PrintFailedEnd(bool destroying);

 private:
  Printer& p_;
  const StopRequest& stop_;
  const StateStore* store_ = nullptr;
  std::atomic<bool> applying_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> pluginEnded_{false};
  std::atomic<int> added_{0}, changed_{0}, destroyed_{0};
  mutable common::Mutex mu_;
  std::set<std::string> hinted_ ABSL_GUARDED_BY(mu_);
  std::vector<RunError> changeErrors_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> unrecorded_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Undone> skipReason_ ABSL_GUARDED_BY(mu_);
  UndoneCounts notPlanned_ ABSL_GUARDED_BY(mu_) = {};
  UndoneCounts notAttempted_ ABSL_GUARDED_BY(mu_) = {};
};

}  // namespace host
