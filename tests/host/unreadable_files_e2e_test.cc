// Every file plugin-host reads, given as what no program can read: a folder,
// a FIFO, /dev/zero, a 2 GB file, an unreadable file, a dangling link. Each
// is refused with exit status 1, naming the file and the reason, without
// blocking on the FIFO, reading the device or allocating the file's size.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bad_inputs.h"
#include "support/process.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::BadInput;
using testing_support::BadInputs;
using testing_support::MakeBadInput;

class UnreadableFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-unreadable-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  testing_support::ProcessResult Host(std::vector<std::string> args) {
    args.insert(args.begin(), PLUGIN_HOST_PATH);
    return testing_support::Run(args, testing_support::ChildEnvironment({}),
                                std::chrono::seconds(30));
  }

  std::string dir_;
};

TEST_F(UnreadableFiles, EachFileTheHostReadsIsRefusedWithItsReason) {
  const std::string state = dir_ + "/s.json";
  struct Role {
    const char* what;     // the file's role in the message
    std::string path;     // where the bad input is made
    bool danglingIsNone;  // a dangling link is a missing file, which the role allows
    std::vector<std::string> args;
  };
  const std::string config = dir_ + "/main.json";
  const std::string plan = dir_ + "/saved.plan";
  const std::vector<Role> roles = {
      {"configuration",
       config,
       false,
       {"plan", "--plugin", TEST_PROVIDER_BIN, "--config", config, "--state", state}},
      {"state", state, true, {"state", "list", "--state", state}},
      {"state journal", state + ".journal", true, {"state", "list", "--state", state}},
      {"the plan", plan, false, {"apply", plan, "--plugin", TEST_PROVIDER_BIN, "--state", state}},
  };
  for (const Role& role : roles) {
    for (const auto& c : BadInputs()) {
      SCOPED_TRACE(std::string(role.what) + " as " + c.name);
      if (c.kind == BadInput::kDangling && role.danglingIsNone) continue;
      if (!MakeBadInput(c.kind, role.path)) continue;
      const testing_support::ProcessResult r = Host(role.args);
      fs::remove_all(role.path);
      EXPECT_FALSE(r.killed) << "blocked";
      EXPECT_EQ(r.status, 1) << r.err;
      // The state is named as its links lead.
      const std::string named =
          c.kind == BadInput::kDevZero && role.path == state ? "/dev/zero" : role.path;
      EXPECT_THAT(r.err, HasSubstr("cannot read " + std::string(role.what) + " " + named + ": " +
                                   c.reason));
    }
  }
}

}  // namespace
}  // namespace host
