// plugin-host state list|show|rm and --refresh=false, end to end through
// the real plugin and ulex-sim: an object deleted on the appliance, whose
// reads then fail, is dropped from the state and created again.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/state.h"
#include "tests/support/e2e.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing_support::Describe;
using testing_support::E2ETest;
using testing_support::HostRun;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::RunProcess;

class StateCommands : public E2ETest {
 protected:
  ProcessResult State(std::vector<std::string> args) {
    args.insert(args.begin(), {PLUGIN_HOST_PATH, "state"});
    args.insert(args.end(), {"--state", dir->File("state.json")});
    return RunProcess(args);
  }
  std::set<std::string> Addresses(const std::string& file) {
    auto stOr = host::LoadState(file);
    EXPECT_TRUE(stOr.ok()) << stOr.status().message();
    const host::State st = stOr.value_or(host::State{});
    std::set<std::string> out;
    for (const auto& [addr, r] : st.resources) out.insert(addr);
    return out;
  }
};

TEST_F(StateCommands, DropAnObjectDeletedOnTheAppliance) {
  const std::string cidr = "10.90.0.0/24";
  ASSERT_EQ(sim->Call("POST", "/ulex/v2.7/network",
                      json({{"network", cidr}, {"network_view", "default"}}).dump())
                .status,
            201);
  json records;
  for (const std::string name : {"a1", "a2"}) {
    records["ambrix_a_record"][name] = {{"vm_name", "vm-" + name},
                                        {"cidr", cidr},
                                        {"zone", "state.test"},
                                        {"ip_addr", ""},
                                        {"tenant_id", "t1"}};
  }
  WriteConfig(records);
  HostRun created = Host("apply");
  ASSERT_EQ(created.status, 0) << Describe(created);
  const std::string ref = StateResource("ambrix_a_record", "a1").value("id", "");
  ASSERT_TRUE(sim->RemoveObject(ref)) << ref;

  // The plan names it, and plans it anew.
  HostRun gone = Host("plan");
  EXPECT_EQ(gone.status, 0) << Describe(gone);
  EXPECT_THAT(gone.err, HasSubstr("Warning: ambrix_a_record.a1: ")) << Describe(gone);
  EXPECT_THAT(gone.out, HasSubstr("+ ambrix_a_record.a1\n")) << Describe(gone);
  HostRun unread = Host("plan", {"--refresh=false"});
  EXPECT_EQ(unread.status, 0) << Describe(unread);
  EXPECT_THAT(unread.out, HasSubstr("No changes."));

  ProcessResult list = State({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "ambrix_a_record.a1\nambrix_a_record.a2\n");
  ProcessResult shown = State({"show", "ambrix_a_record.a1"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.rfind("ambrix_a_record.a1 [id=" + ref + "]\n", 0), 0u) << shown.out;
  EXPECT_THAT(shown.out, Not(HasSubstr("a2")));

  // All or nothing, and never beside a running command.
  ProcessResult unknown = State({"rm", "ambrix_a_record.a1", "ambrix_a_record.a9"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("ambrix_a_record.a9"));
  {
    auto lockOr = host::StateLock::Acquire(dir->File("state.json"));
    ASSERT_TRUE(lockOr.ok()) << lockOr.status().message();
    ProcessResult locked = State({"rm", "ambrix_a_record.a1"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_THAT(locked.err, HasSubstr("state is locked by another run"));
  }
  const std::set<std::string> both{"ambrix_a_record.a1", "ambrix_a_record.a2"};
  EXPECT_EQ(Addresses(dir->File("state.json")), both);

  ProcessResult removed = State({"rm", "ambrix_a_record.a1"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed ambrix_a_record.a1\n");
  EXPECT_EQ(Addresses(dir->File("state.json")), std::set<std::string>{"ambrix_a_record.a2"});
  EXPECT_EQ(Addresses(dir->File("state.json.backup")), both);
  EXPECT_EQ(ReadFile(dir->File("state.json.journal")), "");

  HostRun again = Host("apply");
  EXPECT_EQ(again.status, 0) << Describe(again);
  EXPECT_THAT(again.out, HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  EXPECT_EQ(sim->ObjectsOf("record:a").size(), 2u);
  EXPECT_EQ(Addresses(dir->File("state.json")), both);
}

}  // namespace
