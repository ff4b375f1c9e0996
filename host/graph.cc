/*
 * Orders a dependency graph and runs work over it in parallel. TopoOrder and RunGraph both turn
 * the edges around with Reverse and count, per node, the dependencies still open; a node becomes
 * ready when its count falls to zero. TopoOrder takes a short result as proof of a cycle and has
 * describeCycle name one. RunGraph makes no such check, so callers order the graph first; its
 * workers share one queue and the counters under a single mutex.
 */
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
  // At least one node must be unordered, or this scan runs past the end.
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
  // Nodes before the first visit of cur only lead into the cycle: the walk a, b, c, b prints "b ->
  // c -> b".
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
    // A dependency listed twice counts twice here and is also decremented twice, as Reverse keeps
    // duplicates.
    waiting[i] = deps[i].size();
    if (waiting[i] == 0) order.push_back(i);
  }
  // order is also the queue: nodes appended below are reached by this same loop.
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
  // What the workers share.
  struct Shared {
    common::Mutex mu;
    std::deque<size_t> ready ABSL_GUARDED_BY(mu);
    std::vector<size_t> waiting ABSL_GUARDED_BY(mu);
    std::vector<char> blocked ABSL_GUARDED_BY(mu);
    size_t finished ABSL_GUARDED_BY(mu) = 0;
  } s;
  {
    common::MutexLock lock(&s.mu);
    s.waiting.resize(n);
    s.blocked.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      s.waiting[i] = deps[i].size();
      if (s.waiting[i] == 0) s.ready.push_back(i);
    }
  }

  // Skipped nodes count as finished, or the workers would wait forever. blocked keeps a node
  // reached by two paths from being reported twice. skipped runs with mu held.
  auto blockDependents = [&](size_t failed) {
    s.mu.AssertHeld();
    std::vector<size_t> stack(dependents[failed].begin(), dependents[failed].end());
    while (!stack.empty()) {
      size_t node = stack.back();
      stack.pop_back();
      if (s.blocked[node]) continue;
      s.blocked[node] = 1;
      ++s.finished;
      skipped(node, failed);
      stack.insert(stack.end(), dependents[node].begin(), dependents[node].end());
    }
  };

  auto worker = [&] {
    auto runnable = [&] {
      s.mu.AssertHeld();
      return !s.ready.empty() || s.finished == n;
    };
    s.mu.Lock();
    for (;;) {
      s.mu.Await(common::Condition(&runnable));
      // Awake with nothing ready means finished equals n, so the worker can leave.
      if (s.ready.empty()) break;
      size_t node = s.ready.front();
      s.ready.pop_front();
      // work runs unlocked, or nodes would run one at a time.
      s.mu.Unlock();
      bool ok = work(node);
      s.mu.Lock();
      ++s.finished;
      if (ok) {
        for (size_t d : dependents[node]) {
          if (--s.waiting[d] == 0 && !s.blocked[d]) s.ready.push_back(d);
        }
      } else {
        blockDependents(node);
      }
    }
    s.mu.Unlock();
  };

  // Between one thread and one per node: 3 nodes at parallelism 8 take 3 threads, and parallelism
  // 0 takes 1.
  const size_t threads = std::min<size_t>(n, static_cast<size_t>(std::max(1, parallelism)));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
}

}  // namespace host
