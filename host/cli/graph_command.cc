/*
 * Prints the dependency graph by one of two routes: with opt.graphPlan the whole run, exit status
 * included, is left to RunPlanning, otherwise the configuration is loaded and drawn here.
 */
#include "graph_command.h"

#include "host/base/printer.h"
#include "host/plan/config.h"
#include "host/plan/graph_dot.h"
#include "runner.h"

namespace host {

int RunGraph(const RunOptions& opt, StopRequest& stop, std::ostream& out, std::ostream& err) {
  Printer p(out, err);
  if (opt.graphPlan) {
    // opt is const, so the plugin found goes into a copy.
    RunOptions planning = opt;
    absl::StatusOr<std::string> plugin = FindPlugin(opt.pluginPath);
    if (!plugin.ok()) {
      p.Err("Error: " + std::string(plugin.status().message()));
      return 1;
    }
    planning.pluginPath = *std::move(plugin);
    return RunPlanning(planning, stop, out, err);
  }
  absl::StatusOr<Config> cfg = LoadConfig(opt.configPath);
  if (!cfg.ok()) {
    p.Err("Error: " + std::string(cfg.status().message()));
    return 1;
  }
  p.Out(GraphDot(*cfg, nullptr));
  return 0;
}

}  // namespace host
