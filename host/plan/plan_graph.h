// The graph one plan walks: a read of each state entry, the plan of each
// configured resource (after its own read and the plans of what it depends
// on) and the plan of each delete (after its read). Nodes are numbered for
// RunGraph; Node names what a number stands for.
#pragma once

#include <cstddef>

#include "host/run/graph.h"

namespace host {

class PlanGraph {
 public:
  enum class Kind { kRead, kConfigured, kDelete };
  struct Node {
    Kind kind;
    size_t index;  // of the read (kRead, kDelete) or the configured resource
  };

  PlanGraph(size_t reads, size_t configured)
      : reads_(reads), configured_(configured), deps_(reads + configured + reads) {}

  size_t ReadNode(size_t read) const { return read; }
  size_t ConfiguredNode(size_t i) const { return reads_ + i; }
  size_t DeleteNode(size_t read) const { return reads_ + configured_ + read; }
  Node At(size_t node) const {
    if (node < reads_) return {Kind::kRead, node};
    if (node < reads_ + configured_) return {Kind::kConfigured, node - reads_};
    return {Kind::kDelete, node - reads_ - configured_};
  }

  // `node` waits for `on`.
  void Wait(size_t node, size_t on) { deps_[node].push_back(on); }
  const Deps& deps() const { return deps_; }

 private:
  size_t reads_;
  size_t configured_;
  Deps deps_;
};

}  // namespace host
