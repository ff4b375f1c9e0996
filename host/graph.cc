#include "host/graph.h"

#include <algorithm>
#include <deque>
#include <thread>

#include "common/mutex.h"

namespace host {

namespace {

// Finds one cycle among the nodes that Kahn's walk could not order.
std::string describeCycle(const Deps& deps, const std::vector<char>& ordered,
                          const std::vector<std::string>& names) {
  size_t start = 0;
  while (ordered[start]) ++start;
  // Every unordered node waits for at least one unordered node, so walking
  // such edges must revisit a node.
  std::vector<long> seenAt(deps.size(), -1);
  std::vector<size_t> path;
  size_t cur = start;
  while (seenAt[cur] < 0) {
    seenAt[cur] = static_cast<long>(path.size());
    path.push_back(cur);
    for (size_t d : deps[cur]) {
      if (!ordered[d]) {
        cur = d;
        break;
      }
    }
  }
  std::string text = "dependency cycle: ";
  for (size_t i = static_cast<size_t>(seenAt[cur]); i < path.size(); ++i) {
    text += names[path[i]] + " -> ";
  }
  return text + names[cur];
}

}  // namespace

Deps Reverse(const Deps& deps) {
  Deps out(deps.size());
  for (size_t i = 0; i < deps.size(); ++i) {
    for (size_t d : deps[i]) out[d].push_back(i);
  }
  return out;
}

absl::StatusOr<std::vector<size_t>> TopoOrder(const Deps& deps,
                                              const std::vector<std::string>& names) {
  const Deps dependents = Reverse(deps);
  std::vector<size_t> waiting(deps.size());
  std::vector<size_t> order;
  order.reserve(deps.size());
  for (size_t i = 0; i < deps.size(); ++i) {
    waiting[i] = deps[i].size();
    if (waiting[i] == 0) order.push_back(i);
  }
  for (size_t head = 0; head < order.size(); ++head) {
    for (size_t n : dependents[order[head]]) {
      if (--waiting[n] == 0) order.push_back(n);
    }
  }
  if (order.size() == deps.size()) return order;
  std::vector<char> ordered(deps.size(), 0);
  for (size_t n : order) ordered[n] = 1;
  return absl::InvalidArgumentError(describeCycle(deps, ordered, names));
}

void RunGraph(const Deps& deps, int parallelism, const std::function<bool(size_t)>& work,
              const std::function<void(size_t, size_t)>& skipped) {
  const size_t n = deps.size();
  if (n == 0) return;
  const Deps dependents = Reverse(deps);
  common::Mutex mu;
  std::deque<size_t> ready;
  std::vector<size_t> waiting(n);
  std::vector<char> blocked(n, 0);
  size_t finished = 0;
  for (size_t i = 0; i < n; ++i) {
    waiting[i] = deps[i].size();
    if (waiting[i] == 0) ready.push_back(i);
  }

  // Called with mu held.
  auto blockDependents = [&](size_t failed) {
    std::vector<size_t> stack(dependents[failed].begin(), dependents[failed].end());
    while (!stack.empty()) {
      size_t node = stack.back();
      stack.pop_back();
      if (blocked[node]) continue;
      blocked[node] = 1;
      ++finished;
      skipped(node, failed);
      stack.insert(stack.end(), dependents[node].begin(), dependents[node].end());
    }
  };

  auto worker = [&] {
    auto runnable = [&] {
      mu.AssertHeld();
      return !ready.empty() || finished == n;
    };
    mu.Lock();
    for (;;) {
      mu.Await(common::Condition(&runnable));
      if (ready.empty()) break;
      size_t node = ready.front();
      ready.pop_front();
      mu.Unlock();
      bool ok = work(node);
      mu.Lock();
      ++finished;
      if (ok) {
        for (size_t d : dependents[node]) {
          if (--waiting[d] == 0 && !blocked[d]) ready.push_back(d);
        }
      } else {
        blockDependents(node);
      }
    }
    mu.Unlock();
  };

  const size_t threads = std::min<size_t>(n, static_cast<size_t>(std::max(1, parallelism)));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
}

}  // namespace host
