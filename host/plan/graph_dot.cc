/*
 * Writes a DOT digraph as one string: nodes first, then edges, each helper returning a complete
 * line. Configured resources are paired by index with the plan's changes; outside a destroy, the
 * plan's deletes follow as dashed nodes. Edges run from a resource to what it depends on.
 */
#include "host/plan/graph_dot.h"

#include <string_view>

namespace host {

namespace {

// A DOT string: quotes and backslashes escaped.
std::string dotString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Addresses of for_each instances hold quotes: t.a["k"] is written "t.a[\"k\"]".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Mark {
  const char* symbol;  // empty: unchanged
  const char* color;
};

Mark markOf(PlannedChange::Action action) {
  switch (action) {
    case PlannedChange::Create:
      return {"+", "green"};
    case PlannedChange::Update:
      return {"~", "yellow"};
    case PlannedChange::Delete:
      return {"-", "red"};
    case PlannedChange::Replace:
      return {"-/+", "red"};
    case PlannedChange::ReadOnly:
    case PlannedChange::NoOp:
      break;
  }
  return {"", ""};
}

std::string node(const std::string& address, const PlannedChange* change, bool dashed) {
  const Mark mark = change ? markOf(change->action) : Mark{"", ""};
  if (!*mark.symbol) return "  " + dotString(address) + ";\n";
  std::string out = "  " + dotString(address) +
                    " [label=" + dotString(std::string(mark.symbol) + " " + address) +
                    ", color=" + dotString(mark.color) + ", fontcolor=" + dotString(mark.color);
  if (dashed) out += ", style=\"dashed\"";
  return out + "];\n";
}

std::string edge(const std::string& from, const std::string& to) {
  return "  " + dotString(from) + " -> " + dotString(to) + ";\n";
}

}  // namespace

std::string GraphDot(const Config& cfg, const Plan* plan) {
  // BT draws an edge's head above its tail, so dependencies sit above the resources that need
  // them.
  std::string out = "digraph {\n  rankdir=\"BT\";\n  node [shape=\"box\"];\n";
  for (size_t i = 0; i < cfg.resources.size(); ++i) {
    // A destroy plans no configured resource, so the bound keeps the index valid and leaves these
    // nodes unmarked.
    const bool planned = plan && i < plan->configured.size();
    out += node(cfg.resources[i].address, planned ? &plan->configured[i] : nullptr, false);
  }
  if (plan && !plan->destroying) {
    for (const PlannedChange& c : plan->deletes) out += node(c.address, &c, true);
  }
  for (const ResourceConfig& rc : cfg.resources) {
    for (const std::string& dep : rc.dependencies) out += edge(rc.address, dep);
  }
  if (plan && !plan->destroying) {
    for (const PlannedChange& c : plan->deletes) {
      if (!c.prior) continue;
      // DOT creates a node on first mention, so a recorded dependency with no node line of its own
      // still appears.
      for (const std::string& dep : c.prior->dependencies) out += edge(c.address, dep);
    }
  }
  return out + "}";
}

}  // namespace host
