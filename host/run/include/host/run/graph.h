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

// Ends a node's work, successful or not: called once, on any thread.
using NodeDone = std::function<void(bool ok)>;

// How RunGraph runs the nodes.
struct GraphPace {
  int threads = 1;  // worker threads
  // The nodes for which limited(node) holds (those that reach the
  // appliance) run at most `limit` at a time; a free worker takes one of
  // them while fewer are under way, else any other ready node. Null: every
  // node is limited.
  std::function<bool(size_t)> limited;
  int limit = 1;
};

// Runs work(node, done) for every node once all nodes it waits for have
// succeeded, and returns when every node is done. work ends the node by
// calling done(ok), before it returns or later on any thread (say, once
// its result is on disk): what waits for the node starts only then, while
// the worker, and a limited node's slot, are free as soon as work returns.
// A failed node's waiters, directly or not, are not run: skipped(node,
// failedNode) is called for each instead (serialised, never concurrently
// with another skipped call). The graph must be acyclic. work runs on
// worker threads.
void RunGraph(const Deps& deps, const GraphPace& pace,
              const std::function<void(size_t, const NodeDone&)>& work,
              const std::function<void(size_t, size_t)>& skipped);

// The same with work(i) ending each node as it returns, at most
// `parallelism` at a time on as many threads.
void RunGraph(const Deps& deps, int parallelism, const std::function<bool(size_t)>& work,
              const std::function<void(size_t, size_t)>& skipped);

}  // namespace host
