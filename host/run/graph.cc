/*
 * Orders a dependency graph and runs it on a pool of threads. Both count for each node the
 * dependencies still open and release it when the count reaches zero. In a run, workers take
 * released nodes from two queues, and the done callback re-enters the shared GraphRun to release
 * or skip the waiters. The run ends when succeeded, failed and skipped nodes together make up the
 * whole graph.
 */
#include "host/run/graph.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>

#include "common/mutex.h"

namespace host {

namespace {

// Finds one cycle among the nodes that Kahn's walk could not order.
std::string describeCycle(const Deps& deps, const std::vector<char>& ordered,
                          const std::vector<std::string>& names) {
  // At least one node must be unordered, or this search would run past the end.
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
  // Starts at the first visit of the repeated node, leaving out the path that led there: a walk a,
  // b, c, b gives "b -> c -> b".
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
  // The order doubles as the queue: nodes behind head are settled, those after it are ready. With
  // 1 waiting for 0 and 2 for both, it grows as 0, 1, 2. Nodes on a cycle, or behind one, never
  // reach zero, so a short order means a cycle.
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

namespace {

// What the workers and the done calls share. It is held through a
// shared_ptr by every done, which may run on another thread while the run
// ends.
struct GraphRun {
  GraphRun(const Deps& deps, const GraphPace& pace,
           const std::function<void(size_t, size_t)>& skipped)
      : dependents(Reverse(deps)), pace(pace), skipped(skipped) {}

  // The node's waiters it lets go (or skips), as the node ended.
  void finish(size_t node, bool ok) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // Counts failed nodes too; blockDependents adds the skipped ones, so the total reaches the
    // node count.
    ++finished;
    if (!ok) return blockDependents(node);
    for (size_t d : dependents[node]) {
      if (--waiting[d] == 0 && !blocked[d]) makeReady(d);
    }
  }
  void blockDependents(size_t failed) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::vector<size_t> stack(dependents[failed].begin(), dependents[failed].end());
    while (!stack.empty()) {
      size_t node = stack.back();
      stack.pop_back();
      // A node reached by several paths, or from several failures, is counted and reported once,
      // with the failure that reached it first.
      if (blocked[node]) continue;
      blocked[node] = 1;
      ++finished;
      // Called with mu held, which serialises the calls; the callback must not call a done of this
      // run, as that takes mu again.
      skipped(node, failed);
      stack.insert(stack.end(), dependents[node].begin(), dependents[node].end());
    }
  }
  bool isLimited(size_t node) const { return !pace.limited || pace.limited(node); }
  void makeReady(size_t node) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    (isLimited(node) ? limitedReady : otherReady).push_back(node);
  }
  bool slotFree() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return !limitedReady.empty() && underWay < pace.limit;
  }
  // The last condition wakes idle workers when all is finished, so that they can leave.
  bool runnable() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return slotFree() || !otherReady.empty() || finished == waiting.size();
  }

  const Deps dependents;
  const GraphPace& pace;
  const std::function<void(size_t, size_t)>& skipped;
  common::Mutex mu;
  std::deque<size_t> limitedReady ABSL_GUARDED_BY(mu);
  std::deque<size_t> otherReady ABSL_GUARDED_BY(mu);
  int underWay ABSL_GUARDED_BY(mu) = 0;  // limited nodes whose work runs
  std::vector<size_t> waiting ABSL_GUARDED_BY(mu);
  std::vector<char> blocked ABSL_GUARDED_BY(mu);
  size_t finished ABSL_GUARDED_BY(mu) = 0;
};

}  // namespace

void RunGraph(const Deps& deps, const GraphPace& pace,
              const std::function<void(size_t, const NodeDone&)>& work,
              const std::function<void(size_t, size_t)>& skipped) {
  const size_t n = deps.size();
  if (n == 0) return;
  auto run = std::make_shared<GraphRun>(deps, pace, skipped);
  {
    common::MutexLock lock(&run->mu);
    run->waiting.resize(n);
    run->blocked.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      run->waiting[i] = deps[i].size();
      if (run->waiting[i] == 0) run->makeReady(i);
    }
  }
  auto worker = [&] {
    pthread_setname_np(pthread_self(), "run-graph");
    GraphRun& r = *run;
    r.mu.Lock();
    for (;;) {
      r.mu.Await(common::Condition(&r, &GraphRun::runnable));
      if (r.finished == n) break;
      // The appliance is what the run waits for: keep its slots busy first.
      const bool limited = r.slotFree();
      std::deque<size_t>& from = limited ? r.limitedReady : r.otherReady;
      const size_t node = from.front();
      from.pop_front();
      if (limited) ++r.underWay;
      // Released before the work, both to let other workers go on and because done may take the
      // lock on this very thread.
      r.mu.Unlock();
      // done holds its own reference to the run: one called on another thread may still be
      // releasing the mutex when RunGraph returns.
      work(node, [run, node](bool ok) {
        common::MutexLock lock(&run->mu);
        run->finish(node, ok);
      });
      r.mu.Lock();
      // The slot is freed when work returns, even if done has yet to be called; the node's waiters
      // stay held until then.
      if (limited) --r.underWay;
    }
    r.mu.Unlock();
  };
  // At least one thread, and no more than there are nodes.
  const size_t threads = std::min<size_t>(n, static_cast<size_t>(std::max(1, pace.threads)));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
}

void RunGraph(const Deps& deps, int parallelism, const std::function<bool(size_t)>& work,
              const std::function<void(size_t, size_t)>& skipped) {
  // A null limited makes every node limited, so threads and slots are equal in number.
  const GraphPace pace{parallelism, nullptr, parallelism};
  RunGraph(
      deps, pace, [&](size_t node, const NodeDone& done) { done(work(node)); }, skipped);
}

}  // namespace host
