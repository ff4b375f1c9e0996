// Dependency graphs over nodes 0..n-1: ordering, cycle reports and parallel
// execution. deps[i] lists the nodes that node i waits for. Every step is
// linear in nodes plus edges.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace host {

using Deps = std::vector<std::vector<size_t>>;

// A dependency-first order of all nodes, or an error naming one cycle as
// "dependency cycle: a -> b -> a" (a waits for b) using names[i].
absl::StatusOr<std::vector<size_t>> TopoOrder(const Deps& deps,
                                              const std::vector<std::string>& names);

// The same graph with every edge turned around (dependents first), as used
// for destroying.
Deps Reverse(const Deps& deps);

// Runs work(i) for every node once all nodes it waits for have succeeded,
// at most `parallelism` at a time, and returns when every node is done.
// work returns false when the node failed; every node that waits for it,
// directly or not, is not run: skipped(node, failedNode) is called for it
// instead (serialised, never concurrently with another skipped call).
// The graph must be acyclic. work runs on worker threads.
void RunGraph(const Deps& deps, int parallelism, const std::function<bool(size_t)>& work,
              const std::function<void(size_t, size_t)>& skipped);

}  // namespace host
