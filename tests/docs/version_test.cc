// Every installed binary prints its name and the one project version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambrix_version.h"
#include "support/e2e.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunProcess;

TEST(Version, EveryBinaryPrintsTheProjectVersion) {
  struct Binary {
    // The name is both the failure label and the first word expected in the output, so it must
    // match what the binary prints.
    std::string name, path;
  };
  const std::vector<Binary> binaries = {{"veldmark-provider-ambrix", PROVIDER_PATH},
                                        {"plugin-host", PLUGIN_HOST_PATH},
                                        {"ulex-sim", ULEX_SIM_PATH},
                                        {"ulex-query", ULEX_QUERY_PATH}};
  for (const auto& b : binaries) {
    SCOPED_TRACE(b.name);
    // The plugin answers --version without the host's handshake.
    ProcessResult r = RunProcess({b.path, "--version"}, {}, {"VELDMARK_PLUGIN_MAGIC_COOKIE"}, 30);
    // A failed EXPECT does not end the loop, so one run reports every binary that is wrong.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, b.name + " " + AMBRIX_VERSION + "\n");
  }
}

// Leaves out only the --version flag from the plugin's call above, so that flag alone decides
// between status 0 and 1.
TEST(Version, ThePluginStillRefusesToRunWithoutItsHost) {
  ProcessResult r = RunProcess({PROVIDER_PATH}, {}, {"VELDMARK_PLUGIN_MAGIC_COOKIE"}, 30);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("This binary is a plugin."), std::string::npos) << r.err;
}

}  // namespace
