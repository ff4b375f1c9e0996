// --target ADDR: limiting a run to some resources. A plan or apply takes the
// targets and everything they depend on, directly or not; a destroy takes
// the targets and everything in the state that depends on them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "host/plan/config.h"
#include "host/state/state.h"

namespace host {

struct TargetSelection {
  std::vector<char> config;  // by configuration position: planned and applied
  // The state addresses a run may destroy: every one when `everyAddress`
  // (no target given: a list would copy every address of a large state),
  // else those listed.
  bool everyAddress = false;
  std::set<std::string> destroyed;
  bool MayDestroy(const std::string& address) const {
    return everyAddress || destroyed.count(address) != 0;
  }
};

// No targets selects everything. TYPE.NAME of a for_each stands for each
// of its instances. A target that is neither configured nor in the state
// (destroying: not in the state) is an error naming it, with the nearest
// address that is (AddressHint).
absl::StatusOr<TargetSelection> SelectTargets(const std::vector<std::string>& targets,
                                              const Config& cfg,
                                              const std::map<std::string, StateResource>& state,
                                              bool destroying);

// The addresses a run can name: the configuration's in its order, then the
// state's that left it.
std::vector<std::string> KnownAddresses(const Config& cfg,
                                        const std::map<std::string, StateResource>& state);

}  // namespace host
