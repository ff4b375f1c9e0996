// plugin-host state list|show|rm and --refresh=false, end to end through
// the real plugin and ulex-sim: an object deleted on the appliance, whose
// reads then fail, is dropped from the state and created again.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/state/state.h"
#include "support/count.h"
#include "support/e2e.h"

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
using testing_support::WriteFile;

// Runs plugin-host as a child process against a simulated appliance and checks, step by step, its
// exit status, its messages, the state file and the objects the simulator holds. Three places can
// disagree: the configuration, the state and the appliance. A test brings them into line with an
// apply, changes one behind the host's back, and follows what the next commands make of it. The
// steps of a test build on each other, since later runs read the state and the objects that
// earlier ones left. State() and Host() work on state.json in the test's folder, while HostIn()
// adds no flags, so there the host's own defaults are under test.
class StateCommands : public E2ETest {
 protected:
  // The subcommand comes first and --state last, so {"rm", "X"} runs as: plugin-host state rm X
  // --state DIR/state.json. The argument list is taken by value because it is edited in place.
  ProcessResult State(std::vector<std::string> args) {
    args.insert(args.begin(), {PLUGIN_HOST_PATH, "state"});
    args.insert(args.end(), {"--state", dir->File("state.json")});
    return RunProcess(args);
  }
  // plugin-host ARGS run in the folder cwd, as a user would type it there.
  HostRun HostIn(const std::string& cwd, const std::vector<std::string>& args) {
    // After sh -c SCRIPT the next word is $0 and the rest are "$@": cwd lands in $0, the host and
    // its arguments in "$@", and quoting keeps spaces in them intact. The exec makes the host take
    // over the shell's pid, so the status waited for is the host's own. If the cd fails, the &&
    // keeps the host from running in the wrong folder.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd,
                                  PLUGIN_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // Output is captured in a folder of its own, not in cwd, whose contents and permissions belong
    // to the test.
    testing_support::TempDir io;
    pid_t pid =
        testing_support::SpawnProcess(argv, HostEnvironment(), io.File("out"), io.File("err"));
    // A status of -1 stands for a host that never started. It equals neither 0 nor 1, so a test
    // that expects a success or a refusal fails on it.
    HostRun r{-1, "", "", ""};
    if (pid < 0) return r;
    r.status = testing_support::WaitForExit(pid, std::chrono::seconds(120));
    r.out = ReadFile(io.File("out"));
    r.err = ReadFile(io.File("err"));
    return r;
  }
  // The plugin under test becomes this host's installed one: first on PATH.
  void installProvider() {
    // The provider's folder is put before the existing PATH, so its binary is found ahead of
    // another of the same name. An unset PATH needs the fallback, because a std::string cannot be
    // built from a null pointer. Call this before the run that has to find the plugin by itself.
    hostEnv["PATH"] = std::filesystem::path(PROVIDER_PATH).parent_path().string() + ":" +
                      std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  }
  // Records made here share the zone and the tenant; within a test, vm tells them apart.
  json aRecord(const std::string& cidr, const std::string& vm) {
    return json{{"vm_name", vm},
                {"cidr", cidr},
                {"zone", "plan.test"},
                {"ip_addr", ""},
                {"tenant_id", "t1"}};
  }
  // The network is posted straight to the simulator, so it is in neither the configuration nor the
  // state and no plan speaks of it. ASSERT_EQ needs a function returning void, and its failure
  // leaves this helper, not the test that called it.
  void addNetwork(const std::string& cidr) {
    ASSERT_EQ(sim->Call("POST", "/ulex/v2.7/network",
                        json({{"network", cidr}, {"network_view", "default"}}).dump())
                  .status,
              201);
  }
  // An apply that finds nothing to do, with `count` objects of `kind` on the
  // appliance: the state and the appliance agree.
  HostRun ExpectSettled(const std::string& kind, size_t count) {
    // The checks are EXPECTs because the function returns a value. The run is handed back so that
    // a caller can look further, for example that it printed no warning.
    HostRun run = Host("apply");
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_THAT(run.out, HasSubstr("No changes."));
    EXPECT_EQ(sim->ObjectsOf(kind).size(), count);
    return run;
  }
  // Goes through host::LoadState rather than parsing the file, so changes that are still only in
  // the journal count too. A file that fails to load is recorded as a test failure and gives an
  // empty set, so a test that expects an empty state cannot pass by way of a broken file.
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
  // The id kept in the state is the appliance's own reference, which is why it can be handed
  // straight to the simulator to delete the object. The state still lists a1 afterwards.
  const std::string ref = StateResource("ambrix_a_record", "a1").value("id", "");
  ASSERT_TRUE(sim->RemoveObject(ref)) << ref;

  // The plan names it, and plans it anew.
  HostRun gone = Host("plan");
  // An object that cannot be read is a warning on stderr, not an error: the plan still exits with
  // 0 and prints the new create on stdout.
  EXPECT_EQ(gone.status, 0) << Describe(gone);
  EXPECT_THAT(gone.err, HasSubstr("Warning: ambrix_a_record.a1: ")) << Describe(gone);
  EXPECT_THAT(gone.out, HasSubstr("+ ambrix_a_record.a1 will be created\n")) << Describe(gone);
  // Without a refresh the state is compared with the configuration alone, and both still have a1,
  // so there is nothing to do. This also shows that the plan before it left a1 in the state file;
  // had it dropped the entry, a create would be planned here.
  HostRun unread = Host("plan", {"--refresh=false"});
  EXPECT_EQ(unread.status, 0) << Describe(unread);
  EXPECT_THAT(unread.out, HasSubstr("No changes."));

  ProcessResult list = State({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "ambrix_a_record.a1\nambrix_a_record.a2\n");
  ProcessResult shown = State({"show", "ambrix_a_record.a1"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // rfind with position 0 can match only at the start, so a result of 0 means the output begins
  // with this header line.
  EXPECT_EQ(shown.out.rfind("ambrix_a_record.a1 [id=" + ref + "]\n", 0), 0u) << shown.out;
  EXPECT_THAT(shown.out, Not(HasSubstr("a2")));

  // All or nothing, and never beside a running command.
  ProcessResult unknown = State({"rm", "ambrix_a_record.a1", "ambrix_a_record.a9"});
  // a1 exists and a9 does not. The error names a9, and the check of both addresses below proves
  // that a1 was not removed on the way to it.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("ambrix_a_record.a9"));
  {
    // The test process itself holds the lock, playing the other run. The block's end releases it;
    // without that the rm further down would be refused as well.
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
  // The rm leaves three things behind: the state without a1, a backup of the state as it was
  // before, and an empty journal, as the change is already in the state file.
  EXPECT_EQ(Addresses(dir->File("state.json")), std::set<std::string>{"ambrix_a_record.a2"});
  EXPECT_EQ(Addresses(dir->File("state.json.backup")), both);
  EXPECT_EQ(ReadFile(dir->File("state.json.journal")), "");

  // With a1 out of the state the apply sees a resource it has never created, hence one to add. The
  // appliance held only a2, so two records afterwards means a1 was made once and a2 left alone.
  HostRun again = Host("apply");
  EXPECT_EQ(again.status, 0) << Describe(again);
  EXPECT_THAT(again.out, HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  EXPECT_EQ(sim->ObjectsOf("record:a").size(), 2u);
  EXPECT_EQ(Addresses(dir->File("state.json")), both);
}

// Every change is in the journal, only the final fold cannot be written (a
// directory in the way of its temporary file stands for a full disk): the
// run succeeds and says where the state is kept.
TEST_F(StateCommands, ListIsInNaturalOrder) {
  // The entries are stored out of order on purpose, so the list cannot come out right by merely
  // echoing the file.
  json resources = json::array();
  for (const char* name : {"vm10", "vm2", "vm1"}) {
    resources.push_back({{"type", "ambrix_a_record"},
                         {"name", name},
                         {"id", std::string("record:a/x:") + name},
                         {"attributes", json::object()},
                         {"dependencies", json::array()},
                         {"sensitive", json::array()}});
  }
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // host opens the file.
  std::ofstream(dir->File("state.json"))
      << json{{"version", 1}, {"serial", 1}, {"protocol", 5}, {"resources", resources}}.dump();
  ProcessResult list = State({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Runs of digits compare as numbers, so 2 comes before 10. Plain string order would give vm1,
  // vm10, vm2, as '1' sorts before '2'.
  EXPECT_EQ(list.out, "ambrix_a_record.vm1\nambrix_a_record.vm2\nambrix_a_record.vm10\n");
}

TEST_F(StateCommands, AFinalFoldThatCannotBeWrittenKeepsTheStateInItsJournal) {
  const std::string cidr = "10.91.0.0/24";
  addNetwork(cidr);
  json records;
  records["ambrix_a_record"]["a1"] = {{"vm_name", "vm-a1"},
                                      {"cidr", cidr},
                                      {"zone", "fold.test"},
                                      {"ip_addr", ""},
                                      {"tenant_id", "t1"}};
  WriteConfig(records);
  // The folder takes no new file (the host runs without the capabilities
  // that let root write anywhere); the journal, lock and log exist.
  for (const char* name : {"state.json.journal", "state.json.lock", "veldmark.log"}) {
    ASSERT_TRUE(host::WriteFileAtomic(dir->File(name), "").ok());
  }
  ASSERT_EQ(chmod(dir->path().c_str(), 0555), 0);
  // The wrapper is put before the host's command line. What is dropped from the bounding set
  // cannot be regained by the program executed after it, so the folder's mode binds the host even
  // when the tests run as root.
  hostWrapper = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner",
                 "--"};
  HostRun applied = Host("apply");
  // The create is already on record in the journal when the fold fails, so nothing is lost and the
  // run counts as a success with a warning.
  EXPECT_EQ(applied.status, 0) << Describe(applied);
  EXPECT_THAT(applied.out, HasSubstr("Apply complete! Resources: 1 added"));
  EXPECT_THAT(
      applied.err,
      HasSubstr("Warning: the state is kept in its journal and folds later: cannot create " +
                dir->File("state.json.tmp")));
  EXPECT_THAT(applied.err, Not(HasSubstr("Error:")));
  EXPECT_THAT(ReadFile(dir->File("state.json.journal")), HasSubstr("ambrix_a_record"));
  // No state.json could be written, yet loading that path gives a1: the loader takes the entries
  // from the journal beside it.
  EXPECT_EQ(Addresses(dir->File("state.json")), std::set<std::string>{"ambrix_a_record.a1"});

  // The folder must be writable again, and the wrapper gone, before the next apply. That run
  // finding no changes shows that the journal alone carried the state over.
  ASSERT_EQ(chmod(dir->path().c_str(), 0700), 0);
  hostWrapper.clear();
  ExpectSettled("record:a", 1);
}

TEST_F(StateCommands, MoveRenamesAnEntryUnderTheLockAndEveryRunKeepsABackup) {
  const std::string cidr = "10.92.0.0/24";
  addNetwork(cidr);
  auto record = [&](const std::string& vm) {
    return json{
        {"vm_name", vm}, {"cidr", cidr}, {"zone", "mv.test"}, {"ip_addr", ""}, {"tenant_id", "t1"}};
  };
  json records;
  records["ambrix_a_record"]["a1"] = record("vm-a1");
  WriteConfig(records);
  HostRun created = Host("apply");
  ASSERT_EQ(created.status, 0) << Describe(created);
  // The first apply began with no resources, and the backup is the state from before the run, so
  // it loads as empty.
  EXPECT_EQ(Addresses(dir->File("state.json.backup")), std::set<std::string>{});
  const std::string ref = StateResource("ambrix_a_record", "a1").value("id", "");

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  // One case for each way a move is refused: a source that is not in the state, a target of
  // another type, a target with no name after the dot, and a target already taken, here by the
  // entry itself. The messages are compared whole, so a change of wording has to be made here too.
  const Refused refused[] = {
      {{"mv", "ambrix_a_record.a9", "ambrix_a_record.b1"},
       "Error: the state holds no resource ambrix_a_record.a9\n"},
      {{"mv", "ambrix_a_record.a1", "ambrix_network.a1"},
       "Error: state mv moves to an address of the same type (ambrix_a_record.NAME), not "
       "ambrix_network.a1\n"},
      {{"mv", "ambrix_a_record.a1", "ambrix_a_record."},
       "Error: state mv moves to an address of the same type (ambrix_a_record.NAME), not "
       "ambrix_a_record.\n"},
      {{"mv", "ambrix_a_record.a1", "ambrix_a_record.a1"},
       "Error: the state already holds a resource ambrix_a_record.a1\n"},
  };
  for (const Refused& r : refused) {
    ProcessResult run = State(r.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, r.error);
  }
  {
    auto lockOr = host::StateLock::Acquire(dir->File("state.json"));
    ASSERT_TRUE(lockOr.ok()) << lockOr.status().message();
    ProcessResult locked = State({"mv", "ambrix_a_record.a1", "ambrix_a_record.b1"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_THAT(locked.err, HasSubstr("state is locked by another run"));
  }
  // Neither the four refusals nor the locked attempt touched the state.
  EXPECT_EQ(Addresses(dir->File("state.json")), std::set<std::string>{"ambrix_a_record.a1"});

  // A move changes the address and nothing else: the id goes along to b1, so the entry still
  // stands for the same object, and the backup keeps the old address.
  ProcessResult moved = State({"mv", "ambrix_a_record.a1", "ambrix_a_record.b1"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "Moved ambrix_a_record.a1 to ambrix_a_record.b1\n");
  EXPECT_EQ(Addresses(dir->File("state.json")), std::set<std::string>{"ambrix_a_record.b1"});
  EXPECT_EQ(StateResource("ambrix_a_record", "b1").value("id", ""), ref);
  EXPECT_EQ(Addresses(dir->File("state.json.backup")), std::set<std::string>{"ambrix_a_record.a1"});

  // The configuration renamed alike: nothing to do on the appliance.
  records.erase("ambrix_a_record");
  records["ambrix_a_record"]["b1"] = record("vm-a1");
  WriteConfig(records);
  HostRun same = Host("apply");
  EXPECT_EQ(same.status, 0) << Describe(same);
  EXPECT_THAT(same.out, HasSubstr("No changes."));
  records["ambrix_a_record"]["b2"] = record("vm-b2");
  WriteConfig(records);
  HostRun added = Host("apply");
  EXPECT_EQ(added.status, 0) << Describe(added);
  // The backup holds b1 alone, the state before b2 was added, although the run ended with two
  // records.
  EXPECT_EQ(Addresses(dir->File("state.json.backup")), std::set<std::string>{"ambrix_a_record.b1"});
  EXPECT_EQ(sim->ObjectsOf("record:a").size(), 2u);
}

// A view that exists on the appliance but not in the state (its create's
// answer was lost) stops every apply with "already exists"; import adopts it.
TEST_F(StateCommands, ImportAdoptsAnObjectOnlyWhenItsReadSucceeds) {
  WriteConfig({{"ambrix_network_view",
                {{"v", {{"network_view_name", "import-view"}, {"tenant_id", "t1"}}}}}});
  HostRun created = Host("apply");
  ASSERT_EQ(created.status, 0) << Describe(created);
  const std::string ref = StateResource("ambrix_network_view", "v").value("id", "");
  ASSERT_FALSE(ref.empty());
  // The rm only forgets the view; the object stays on the appliance. That is the same position a
  // create with a lost answer leaves behind, and the apply that follows collides with the object.
  ASSERT_EQ(State({"rm", "ambrix_network_view.v"}).status, 0);
  HostRun clash = Host("apply");
  ASSERT_EQ(clash.status, 1) << Describe(clash);
  EXPECT_THAT(clash.err, HasSubstr("already exists"));

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  // The first case has a good reference but an address the configuration lacks; the second has a
  // configured address but a reference whose read fails. Either must leave the state empty, which
  // the loop checks after each one.
  const Refused refused[] = {
      {{"ambrix_network_view.w", ref}, "ambrix_network_view.w is not in the configuration"},
      {{"ambrix_network_view.v", "networkview/bm9uZQ:gone/false"}, "ambrix_network_view.v: "},
  };
  for (const Refused& r : refused) {
    HostRun run = Host("import", r.args);
    EXPECT_EQ(run.status, 1) << Describe(run);
    EXPECT_THAT(run.err, HasSubstr("Error: " + r.error)) << Describe(run);
    EXPECT_EQ(Addresses(dir->File("state.json")), std::set<std::string>{});
  }

  HostRun imported = Host("import", {"ambrix_network_view.v", ref});
  EXPECT_EQ(imported.status, 0) << Describe(imported);
  EXPECT_THAT(imported.out, HasSubstr("ambrix_network_view.v: Import complete"));
  EXPECT_EQ(StateResource("ambrix_network_view", "v").value("id", ""), ref);
  // The import passed only an address and a reference, so the entry's attributes must be filled in
  // as well; an entry without them would not settle in the apply below.
  EXPECT_EQ(StateResource("ambrix_network_view", "v")["attributes"].value("network_view_name", ""),
            "import-view");
  HostRun twice = Host("import", {"ambrix_network_view.v", ref});
  EXPECT_EQ(twice.status, 1);
  EXPECT_THAT(twice.err, HasSubstr("the state already holds ambrix_network_view.v"));

  HostRun after = Host("apply");
  EXPECT_EQ(after.status, 0) << Describe(after);
  EXPECT_THAT(after.out, HasSubstr("No changes."));
  EXPECT_EQ(sim->ObjectsOf("networkview").size(), 2u) << "the default view and the imported one";
}

TEST_F(StateCommands, ASavedPlanAppliesFromAnyFolderToTheStateItWasMadeFrom) {
  const std::string cidr = "10.93.0.0/24";
  addNetwork(cidr);
  WriteConfig({{"ambrix_a_record", {{"a1", aRecord(cidr, "vm-a1")}}}});
  // Everything relative, the state by default beside the configuration.
  const std::vector<std::string> common = {"--plugin", PROVIDER_PATH, "--config", "config.json"};
  // The common flags go in right after the subcommand, so {"plan", "--out", "a.plan"} becomes plan
  // --plugin P --config config.json --out a.plan. The list must not be empty, as the insertion
  // point is one past its first element.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, common.begin(), common.end());
    return args;
  };
  HostRun planned = HostIn(dir->path(), with({"plan", "--out", "a.plan"}));
  ASSERT_EQ(planned.status, 0) << Describe(planned);
  // The plan was saved under a relative name, but the hint gives the full path, so the command can
  // be pasted in another folder.
  const std::string hint = "apply it with: plugin-host apply " + dir->File("a.plan");
  EXPECT_THAT(planned.out, HasSubstr(hint));

  // The plan would overwrite what it was made from: refused, nothing written.
  for (const std::string out :
       {"veldmark.state.json", "veldmark.state.json.journal", "veldmark.state.json.lock",
        "veldmark.state.json.backup", "./config.json"}) {
    HostRun refused = HostIn(dir->path(), with({"plan", "--out", out}));
    EXPECT_EQ(refused.status, 1) << out;
    EXPECT_THAT(refused.err, HasSubstr("Error: --out " + out + " is the ")) << Describe(refused);
    EXPECT_THAT(refused.err, HasSubstr("which the plan would overwrite; save it elsewhere"));
  }
  EXPECT_THAT(ReadFile(dir->File("config.json")), HasSubstr("vm-a1"));

  // The plan's plugin is this host's own.
  installProvider();
  testing_support::TempDir elsewhere;
  // No --plugin, --config or --state is given and the working folder is empty, so the plan file
  // has to supply the paths. The new state must appear beside the configuration and not in the
  // folder the command was typed in.
  HostRun applied = HostIn(elsewhere.path(), {"apply", dir->File("a.plan")});
  ASSERT_EQ(applied.status, 0) << Describe(applied);
  EXPECT_THAT(applied.out, HasSubstr("Apply complete! Resources: 1 added"));
  EXPECT_EQ(Addresses(dir->File("veldmark.state.json")),
            std::set<std::string>{"ambrix_a_record.a1"});
  EXPECT_FALSE(std::filesystem::exists(elsewhere.File("veldmark.state.json")));
  // Applied again, from anywhere, it meets the state it changed.
  HostRun again = HostIn(elsewhere.path(), {"apply", dir->File("a.plan")});
  // The first apply changed the state, so the plan no longer fits it. The refusal is what keeps a
  // second record from being created.
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("the state changed since the plan"));
  EXPECT_EQ(sim->ObjectsOf("record:a").size(), 1u);
}

TEST_F(StateCommands, NoFileAnotherUserPlantedTakesThePlanOrTheState) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files as another user";
  const std::string cidr = "10.97.0.0/24";
  addNetwork(cidr);
  WriteConfig({{"ambrix_a_record", {{"a1", aRecord(cidr, "vm-a1")}}}});
  // A folder the team shares; another user plants the names the temporary
  // files once had, empty and readable to all.
  ASSERT_EQ(chmod(dir->path().c_str(), 0777), 0);
  const std::string plan = dir->File("a.plan"), state = dir->File("state.json");
  // The two paths become $0 and $1 of the script, and umask 022 makes the files 0644, owned by
  // nobody. A host that wrote into them would hand the plan and the state to that user.
  ProcessResult planted =
      RunProcess({"/usr/sbin/runuser", "-u", "nobody", "--", "/bin/sh", "-c",
                  "umask 022 && : > \"$0\" && : > \"$1\"", plan + ".tmp", state + ".tmp"});
  ASSERT_EQ(planted.status, 0) << planted.err;
  HostRun planned = Host("plan", {"--out", plan});
  ASSERT_EQ(planned.status, 0) << Describe(planned);
  HostRun applied = HostIn(dir->path(), {"apply", plan, "--plugin", PROVIDER_PATH});
  ASSERT_EQ(applied.status, 0) << Describe(applied);
  // lstat looks at the name itself and does not follow a link. Writing into a planted file and
  // renaming it into place would show here as a foreign owner, and a mode wider than 0600 would
  // let others read the contents.
  for (const std::string& written : {plan, state, state + ".backup"}) {
    struct stat st;
    ASSERT_EQ(lstat(written.c_str(), &st), 0) << written;
    EXPECT_EQ(st.st_uid, geteuid()) << written;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << written;
  }
  // The planted files got no content, so the host's data did not pass through those names.
  for (const std::string& left : {plan + ".tmp", state + ".tmp"}) {
    EXPECT_EQ(ReadFile(left), "") << left;
  }
  ASSERT_EQ(chmod(dir->path().c_str(), 0700), 0);
}

TEST_F(StateCommands, AStateKnowsItsConfigurationByIdentity) {
  namespace fs = std::filesystem;
  const std::string cidr = "10.95.0.0/24";
  addNetwork(cidr);
  WriteConfig({{"ambrix_a_record", {{"a1", aRecord(cidr, "vm-a1")}}}});
  const std::string proj = dir->File("proj");
  fs::create_directory(proj);
  fs::rename(dir->File("config.json"), proj + "/config.json");
  // The host runs in the folder above the project and gets no --state unless a test step adds one.
  // Where the state lands therefore depends on the configuration's path, not on the working
  // folder.
  auto run = [&](const std::string& config, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"apply",    "--plugin", PROVIDER_PATH,
                                     "--config", config,     "--auto-approve"};
    args.insert(args.end(), more.begin(), more.end());
    return HostIn(dir->path(), args);
  };
  HostRun first = run(proj + "/config.json");
  ASSERT_EQ(first.status, 0) << Describe(first);

  // The same file through a linked folder, and through a link to it: the
  // state beside it, with nothing to do.
  fs::create_directory_symlink(proj, dir->File("alias"));
  fs::create_directory(dir->File("other"));
  fs::create_symlink(proj + "/config.json", dir->File("other/main.json"));
  for (const std::string& config : {dir->File("alias/config.json"), dir->File("other/main.json")}) {
    HostRun same = run(config);
    EXPECT_EQ(same.status, 0) << config << Describe(same);
    EXPECT_THAT(same.out, HasSubstr("No changes.")) << config;
  }
  EXPECT_FALSE(fs::exists(dir->File("other/veldmark.state.json")));
  EXPECT_EQ(sim->ObjectsOf("record:a").size(), 1u);

  // The project's folder moved: said so, with the way on.
  fs::remove(dir->File("alias"));
  fs::rename(proj, dir->File("moved"));
  const std::string state = dir->File("moved/veldmark.state.json");
  const std::string config = dir->File("moved/config.json");
  // The state moved along with the folder but still records the old path, which no longer exists.
  // The host stops instead of taking a configuration of the same name for the same project.
  HostRun moved = run(config);
  EXPECT_EQ(moved.status, 1);
  EXPECT_THAT(moved.err, HasSubstr("Error: the state " + state + " records the configuration " +
                                   proj + "/config.json, which is gone, and " + config +
                                   " has its name: if the project's folder moved, run once with "
                                   "--state " +
                                   state))
      << Describe(moved);
  // Naming the state once is enough: the run records the new path, and the next one goes through
  // without --state.
  HostRun adopted = run(config, {"--state", state});
  EXPECT_EQ(adopted.status, 0) << Describe(adopted);
  HostRun after = run(config);
  EXPECT_EQ(after.status, 0) << Describe(after);
  EXPECT_THAT(after.out, HasSubstr("No changes."));
  EXPECT_EQ(sim->ObjectsOf("record:a").size(), 1u);

  // An import records its configuration by the same identity: the real
  // path, whether it was given relative or through a link.
  const std::string id = host::LoadState(state)->resources.at("ambrix_a_record.a1").id;
  fs::create_directory_symlink(dir->File("moved"), dir->File("link"));
  const std::string fresh = dir->File("fresh.json");
  HostRun imported =
      HostIn(dir->path(), {"import", "--plugin", PROVIDER_PATH, "--config", "link/config.json",
                           "--state", fresh, "ambrix_a_record.a1", id});
  ASSERT_EQ(imported.status, 0) << Describe(imported);
  // The configuration was given as link/config.json, relative and through a link, but is recorded
  // as the resolved path under moved/.
  EXPECT_EQ(host::LoadState(fresh)->config, fs::canonical(config).string());
}

TEST_F(StateCommands, ASavedPlanRunsNoProgramOfItsOwnChoosing) {
  const std::string cidr = "10.96.0.0/24";
  addNetwork(cidr);
  WriteConfig({{"ambrix_a_record", {{"a1", aRecord(cidr, "vm-a1")}}}});
  HostRun planned = HostIn(dir->path(), {"plan", "--plugin", PROVIDER_PATH, "--config",
                                         "config.json", "--out", "a.plan"});
  ASSERT_EQ(planned.status, 0) << Describe(planned);
  // With the provider on PATH the host has a plugin of its own to hold the plan's choice against.
  installProvider();
  // An edit of the file names another program.
  const std::string other = dir->File("other-plugin"), ran = dir->File("ran");
  ASSERT_TRUE(WriteFile(other, "#!/bin/sh\ntouch " + ran + "\nexit 1\n"));
  ASSERT_EQ(chmod(other.c_str(), 0755), 0);
  json plan = json::parse(ReadFile(dir->File("a.plan")));
  plan["plugin_path"] = other;
  ASSERT_TRUE(WriteFile(dir->File("a.plan"), plan.dump()));
  HostRun refused = HostIn(dir->path(), {"apply", "a.plan"});
  // The plugin is checked before anything is applied: the run fails, the appliance gets no record,
  // and the message tells how to choose the other program explicitly.
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Error: the plan a.plan names the plugin " + other +
                                     ", which is not this host's plugin "))
      << Describe(refused);
  EXPECT_THAT(refused.err, HasSubstr("pass --plugin " + other + " to run it"));
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_TRUE(sim->ObjectsOf("record:a").empty());
}

TEST_F(StateCommands, AStateBelongsToItsConfigurationUnlessNamed) {
  const std::string cidr = "10.94.0.0/24";
  addNetwork(cidr);
  WriteConfig({{"ambrix_a_record", {{"a1", aRecord(cidr, "vm-a1")}}}});
  // WriteConfig writes config.json each time, so each file is renamed before the next is written.
  // The result is two configurations in one folder, which share the same default state file.
  std::filesystem::rename(dir->File("config.json"), dir->File("a.json"));
  WriteConfig({{"ambrix_a_record", {{"b1", aRecord(cidr, "vm-b1")}}}});
  std::filesystem::rename(dir->File("config.json"), dir->File("b.json"));
  auto run = [&](const std::string& config, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"apply",    "--plugin", PROVIDER_PATH,
                                     "--config", config,     "--auto-approve"};
    args.insert(args.end(), more.begin(), more.end());
    return HostIn(dir->path(), args);
  };
  const std::string state = dir->File("veldmark.state.json");
  HostRun a = run("a.json");
  ASSERT_EQ(a.status, 0) << Describe(a);

  // Had the host gone on, a1, which b.json does not have, would have been destroyed and b1
  // created. The state and the record count show that neither happened.
  HostRun b = run("b.json");
  EXPECT_EQ(b.status, 1);
  EXPECT_THAT(b.err, HasSubstr("Error: the state " + state + " belongs to the configuration " +
                               dir->File("a.json") + ", not " + dir->File("b.json")))
      << Describe(b);
  EXPECT_EQ(Addresses(state), std::set<std::string>{"ambrix_a_record.a1"});
  EXPECT_EQ(sim->ObjectsOf("record:a").size(), 1u);

  // A state written before it recorded its configuration belongs to any.
  auto loaded = host::LoadState(state);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  ASSERT_EQ(loaded->config, dir->File("a.json"));
  // Clearing config makes the state look like one that recorded none. The journal is emptied and
  // seq set back to 0 with it, so that the next run starts from the rewritten file alone.
  loaded->config.clear();
  loaded->seq = 0;
  ASSERT_TRUE(host::WriteFileAtomic(state, host::SerializeState(*loaded)).ok());
  ASSERT_TRUE(host::WriteFileAtomic(host::JournalPath(state), "").ok());
  HostRun adopted = run("b.json");
  EXPECT_EQ(adopted.status, 0) << Describe(adopted);
  // b.json now owns the state: a1 is gone from it and b1 has taken its place.
  EXPECT_EQ(Addresses(state), std::set<std::string>{"ambrix_a_record.b1"});

  // Named explicitly, a state serves another configuration, which it then records.
  HostRun named = run("a.json", {"--state", "veldmark.state.json"});
  EXPECT_EQ(named.status, 0) << Describe(named);
  EXPECT_EQ(Addresses(state), std::set<std::string>{"ambrix_a_record.a1"});
  // Naming the state let a.json take it over, and that is now on record, so b.json without --state
  // is refused again.
  EXPECT_EQ(run("b.json").status, 1);
}

// A create whose answer was lost: the record exists, the state does not know
// it; import adopts it by the reference ulex-query (here the simulator) shows.
TEST_F(StateCommands, ImportAdoptsARecordWhoseCreateHadAnUnknownOutcome) {
  const std::string cidr = "10.95.0.0/24";
  addNetwork(cidr);
  WriteConfig({{"ambrix_a_record", {{"web", aRecord(cidr, "web")}}}});
  // The fault applies once, to a POST whose path ends in record:a. The simulator carries out the
  // create but its answer never arrives, as the single record found below shows.
  json lose = {{"method", "POST"}, {"path", "record:a$"}, {"action", "lose"}, {"count", 1}};
  ASSERT_EQ(sim->Call("POST", "/_sim/faults", lose.dump()).status, 200);
  HostRun lost = Host("apply");
  EXPECT_EQ(lost.status, 1) << Describe(lost);
  EXPECT_THAT(lost.err, HasSubstr("the outcome of the request is unknown"));
  EXPECT_EQ(Addresses(dir->File("state.json")), std::set<std::string>{});
  const json records = sim->ObjectsOf("record:a");
  ASSERT_EQ(records.size(), 1u);
  // The reference comes from the appliance, because the state has no entry to take it from.
  const std::string ref = records[0].value("_ref", "");

  HostRun imported = Host("import", {"ambrix_a_record.web", ref});
  ASSERT_EQ(imported.status, 0) << Describe(imported);
  EXPECT_EQ(StateResource("ambrix_a_record", "web").value("id", ""), ref);
  ExpectSettled("record:a", 1);
}

// The CNAME read copies nothing back, so a wrong id would be adopted without
// a word and its destroy would delete another record: import refuses an id
// another entry holds, and one whose reference shows another record.
TEST_F(StateCommands, ImportRefusesAnIdThatNamesAnotherObject) {
  auto cname = [](const std::string& alias) {
    return json{{"zone", "cname.test"},
                {"canonical", "target.example"},
                {"alias", alias},
                {"tenant_id", "t1"}};
  };
  WriteConfig({{"ambrix_cname_record", {{"a", cname("ay")}, {"b", cname("bee")}}}});
  HostRun created = Host("apply");
  ASSERT_EQ(created.status, 0) << Describe(created);
  const std::string refA = StateResource("ambrix_cname_record", "a").value("id", "");
  const std::string refB = StateResource("ambrix_cname_record", "b").value("id", "");
  // Only the state forgets b; its record remains, so refB is still the right id for the import at
  // the end.
  ASSERT_EQ(State({"rm", "ambrix_cname_record.b"}).status, 0);
  auto stray = sim->Call(
      "POST", "/ulex/v2.7/record:cname",
      json({{"canonical", "elsewhere.example"}, {"name", "stray.cname.test"}, {"view", "default"}})
          .dump());
  ASSERT_EQ(stray.status, 201) << stray.body;
  // The answer's body is a JSON string holding the new reference; parsing it takes off the quotes.
  const std::string strayRef = json::parse(stray.body).get<std::string>();

  struct Refused {
    std::string id;
    std::vector<std::string> named;
  };
  // The first id belongs to the entry a. The second is an existing record that is in no state, so
  // only its name gives it away: alias bee in zone cname.test makes bee.cname.test, while the
  // reference shows stray.cname.test.
  const Refused refused[] = {
      {refA, {"already in the state as ambrix_cname_record.a"}},
      {strayRef, {"shows the record stray.cname.test/default", "describes bee.cname.test/default"}},
  };
  for (const Refused& r : refused) {
    HostRun run = Host("import", {"ambrix_cname_record.b", r.id});
    EXPECT_EQ(run.status, 1) << Describe(run);
    for (const std::string& text : r.named) EXPECT_THAT(run.err, HasSubstr(text)) << Describe(run);
    EXPECT_EQ(Addresses(dir->File("state.json")), std::set<std::string>{"ambrix_cname_record.a"});
  }

  HostRun imported = Host("import", {"ambrix_cname_record.b", refB});
  EXPECT_EQ(imported.status, 0) << Describe(imported);
  // Three records: ay, bee and the stray one. The stray is in neither the configuration nor the
  // state, so the apply leaves it alone and still reports no changes.
  ExpectSettled("record:cname", 3);
}

// A create whose outcome no line records leaves its intent open: every later
// run names it first, and ulex-query orphans finds its object and prints the
// import line that adopts it instead of a second create.
TEST_F(StateCommands, AnOpenIntentIsNamedAndItsObjectFoundForImport) {
  const std::string cidr = "10.96.0.0/24";
  addNetwork(cidr);
  WriteConfig({{"ambrix_a_record", {{"web", aRecord(cidr, "web")}, {"db", aRecord(cidr, "db")}}}});
  // Two creates are due but only one answer is lost. Which one it hits is not fixed, so the test
  // reads the address from the open intent and treats the other record as the control.
  json lose = {{"method", "POST"}, {"path", "record:a$"}, {"action", "lose"}, {"count", 1}};
  ASSERT_EQ(sim->Call("POST", "/_sim/faults", lose.dump()).status, 200);
  HostRun lost = Host("apply");
  EXPECT_EQ(lost.status, 1) << Describe(lost);
  auto st = host::LoadState(dir->File("state.json"));
  ASSERT_TRUE(st.ok()) << st.status().message();
  ASSERT_EQ(st->intents.size(), 1u);
  const std::string addr = st->intents.begin()->first;
  const std::string other =
      addr == "ambrix_a_record.web" ? "ambrix_a_record.db" : "ambrix_a_record.web";
  EXPECT_EQ(st->resources.count(other), 1u) << "its create's outcome closed its intent";

  HostRun plan = Host("plan");
  EXPECT_THAT(plan.err, HasSubstr("Warning: " + addr + ": its create was sent"));
  EXPECT_THAT(plan.err, HasSubstr("may exist on the appliance"));
  EXPECT_THAT(plan.err, Not(HasSubstr("Warning: " + other)));

  ProcessResult orphans =
      RunProcess({ULEX_QUERY_PATH, "orphans", "--state", dir->File("state.json")},
                 {{"AMBRIX_SERVER", "127.0.0.1"},
                  {"PORT", std::to_string(sim->port())},
                  {"AMBRIX_USERNAME", sim->user()},
                  {"AMBRIX_PASSWORD", sim->password()},
                  {"SSL_CERT_FILE", sim->certFile()}});
  // An orphan that was found is reported through exit status 3, not 0.
  EXPECT_EQ(orphans.status, 3) << orphans.out << orphans.err;
  const std::string prefix = "plugin-host import " + addr + " ";
  const size_t at = orphans.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << orphans.out;
  // The reference runs from the end of the prefix to the end of the line. For ambrix_a_record.db
  // the prefix has 38 characters; with the match at 10 and the newline at 90, the reference starts
  // at 48 and is 90 - 10 - 38 = 42 long.
  const std::string ref =
      orphans.out.substr(at + prefix.size(), orphans.out.find('\n', at) - at - prefix.size());
  EXPECT_EQ(testing_support::CountOf(orphans.out, "plugin-host import "), 1) << orphans.out;

  // An import that fails leaves the intent open.
  HostRun wrong = Host("import", {addr, "record:a/bm9uZQ:nothing.plan.test/default"});
  EXPECT_EQ(wrong.status, 1) << Describe(wrong);
  auto still = host::LoadState(dir->File("state.json"));
  ASSERT_TRUE(still.ok());
  // The intent is the only trace of the object in the state, so it may be closed only once an
  // import has really taken the object in.
  EXPECT_EQ(still->intents.count(addr), 1u);

  HostRun imported = Host("import", {addr, ref});
  ASSERT_EQ(imported.status, 0) << Describe(imported);
  // The adopted record and the other one make two, and with the intent closed the run prints no
  // warning.
  EXPECT_THAT(ExpectSettled("record:a", 2).err, Not(HasSubstr("Warning: ")));
  auto folded = host::LoadState(dir->File("state.json"));
  ASSERT_TRUE(folded.ok());
  EXPECT_TRUE(folded->intents.empty());
  // With no intent left, the key itself is absent from the state file, not written as an empty
  // list.
  EXPECT_EQ(ReadFile(dir->File("state.json")).find("\"intents\""), std::string::npos);
}

}  // namespace
