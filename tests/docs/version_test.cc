// Every installed binary prints its name and the one project version.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ambrix_version.h"
#include "support/e2e.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunProcess;

TEST(Version, EveryBinaryPrintsTheProjectVersion) {
  struct Binary {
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
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, b.name + " " + AMBRIX_VERSION + "\n");
  }
}

// The conventions README.md states for every program's command line.
TEST(CommandLine, EveryProgramAnswersHelpAndMistakesAlike) {
  const std::vector<std::string> programs = {PROVIDER_PATH, PLUGIN_HOST_PATH, ULEX_SIM_PATH,
                                             ULEX_QUERY_PATH};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    for (const char* help : {"--help", "-h"}) {
      ProcessResult r = RunProcess({program, help}, {}, {"VELDMARK_PLUGIN_MAGIC_COOKIE"}, 30);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
    ProcessResult r = RunProcess({program, "--verison"}, {}, {"VELDMARK_PLUGIN_MAGIC_COOKIE"}, 30);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "Error: unknown option --verison; did you mean --version?");
  }
  // Those with commands suggest the nearest one.
  for (const auto& [program, word, meant] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {PLUGIN_HOST_PATH, "paln", "plan"}, {ULEX_QUERY_PATH, "membres", "members"}}) {
    ProcessResult r = RunProcess({program, word});
    EXPECT_EQ(r.status, 64) << program;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "Error: unknown command \"" + word + "\"; did you mean " + meant + "?");
  }
}

TEST(Version, ThePluginStillRefusesToRunWithoutItsHost) {
  ProcessResult r = RunProcess({PROVIDER_PATH}, {}, {"VELDMARK_PLUGIN_MAGIC_COOKIE"}, 30);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("This binary is a plugin."), std::string::npos) << r.err;
}

}  // namespace
