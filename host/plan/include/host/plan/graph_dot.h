// plugin-host graph: the configuration's dependency graph in DOT, for
// Graphviz's `dot`. Each resource is a node named by its address; each
// reference an edge from the resource that refers to the one it names.
// With a plan, each node that changes is labelled with the plan's symbol
// and drawn in its colour (+ green, ~ yellow, - red, -/+ red), and what the
// plan destroys because it left the configuration is a dashed node with
// the dependencies the state recorded.
#pragma once

#include <string>

#include "host/plan/config.h"
#include "host/plan/plan.h"

namespace host {

// The graph as one DOT document, its nodes and edges in natural order of
// address; plan may be null (no marks).
std::string GraphDot(const Config& cfg, const Plan* plan);

}  // namespace host
