// Tainted resources, saved plans, JSON output, --detailed-exitcode and
// --target, end to end through plugin-host, the Ambrix plugin and ulex-sim.
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.h"
#include "support/line_of.h"

namespace {

using testing_support::LineOf;

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing_support::Describe;
using testing_support::E2ETest;
using testing_support::HostRun;
using testing_support::ProcessResult;
using testing_support::RunProcess;

// Each test writes a configuration with WriteConfig, runs the real host binary through Host,
// ApplyPlan or Local, and then compares up to three accounts of the result: the printed text, the
// recorded state and the objects the simulator holds. A step that a later one builds on is an
// ASSERT, so a failed apply does not bring a trail of misleading follow-up failures.
class HostFeatures : public E2ETest {
 protected:
  // Serves the commands that work on the state alone (taint, untaint, show, state list), so no
  // plugin or certificate is passed. args is a copy and is edited in place: the program goes
  // first, --state last, and the command stays right behind the program. Tests rely on Host using
  // the same state file, since a taint made here has to show in the next plan.
  ProcessResult Local(std::vector<std::string> args) {
    args.insert(args.begin(), PLUGIN_HOST_PATH);
    args.insert(args.end(), {"--state", dir->File("state.json")});
    return RunProcess(args);
  }
  // apply PLANFILE: the configuration comes from the plan.
  HostRun ApplyPlan(const std::string& file, const std::vector<std::string>& extra = {}) {
    // No --config here: a plan file together with --config is refused, as the last test in this
    // file checks. That is also why this does not go through Host.
    std::vector<std::string> argv{
        PLUGIN_HOST_PATH,         "apply", file, "--plugin", PROVIDER_PATH, "--log",
        dir->File("veldmark.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The child process gets the simulator's certificate file through the environment, so that TLS
    // verification can accept the simulator.
    ProcessResult r = RunProcess(argv, {{"SSL_CERT_FILE", sim->certFile()}});
    return HostRun{r.status, r.out, r.err, ""};
  }
  static json network(int reserve) {
    return {{"ambrix_network",
             {{"n", {{"cidr", "10.91.0.0/29"}, {"tenant_id", "t1"}, {"reserve_ip", reserve}}}}}};
  }
  // A view, a network in it, and an unrelated record.
  static json scenario() {
    // The network refers to the view through its id, which makes the view its dependency. The
    // record refers to nothing. A full plan therefore has three creates, one aimed at n1 has two,
    // and a destroy aimed at the view takes two of the three.
    return {{"ambrix_network_view", {{"lab", {{"network_view_name", "lab"}, {"tenant_id", "t1"}}}}},
            {"ambrix_network",
             {{"n1",
               {{"network_view_name", "${ambrix_network_view.lab.id}"},
                {"cidr", "10.92.0.0/24"},
                {"tenant_id", "t1"}}}}},
            {"ambrix_cname_record",
             {{"www",
               {{"alias", "www"},
                {"zone", "feat.test"},
                {"canonical", "web.feat.test"},
                {"tenant_id", "t1"}}}}}};
  }
};

TEST_F(HostFeatures, AHalfMadeNetworkIsTaintedAndReplaced) {
  // The gateway is made, its reservations are refused. (Ten reservations in
  // a /29 are refused before anything is sent.)
  for (const json& fault : {json{{"method", "POST"},
                                 {"path", "/fixedaddress$"},
                                 {"action", "delay"},
                                 {"delay_ms", 0},
                                 {"count", 1}},
                            json{{"method", "POST"},
                                 {"path", "/fixedaddress$"},
                                 {"action", "status"},
                                 {"status", 400},
                                 {"count", -1}}}) {
    // Posted in this order, the first rule is used up by the first POST to a path ending in
    // /fixedaddress, which it delays by 0 ms and lets through: the gateway. The second, with count
    // -1, does not run out and answers the reservations that follow with status 400.
    ASSERT_EQ(sim->Call("POST", "/_sim/faults", fault.dump()).status, 200);
  }
  WriteConfig(network(2));
  HostRun failed = Host("apply");
  ASSERT_EQ(failed.status, 1) << Describe(failed);
  // The faults have to go before the next apply. The rule that answers 400 is still in force, and
  // the replacement needs the same POST for its own gateway.
  ASSERT_EQ(sim->Call("DELETE", "/_sim/faults").status, 200);
  EXPECT_THAT(failed.err, HasSubstr("Reservation in network block failed"));
  // A create that failed halfway must still leave its id in the state, or nothing could destroy
  // the half-made object later. The id is kept to tell the replacement from it.
  const std::string oldRef = StateResource("ambrix_network", "n").value("id", "");
  ASSERT_FALSE(oldRef.empty()) << State().dump();
  EXPECT_EQ(StateResource("ambrix_network", "n").value("tainted", false), true);
  EXPECT_THAT(Show().out, HasSubstr("ambrix_network.n [id=" + oldRef + "] (tainted)"));

  // One reservation instead of two is a change of its own, yet the plan must still give the taint
  // as the reason and count one add and one destroy rather than a change.
  WriteConfig(network(1));
  HostRun plan = Host("plan");
  EXPECT_EQ(plan.status, 0) << Describe(plan);
  EXPECT_THAT(plan.out, HasSubstr("-/+ ambrix_network.n (tainted, must be replaced)\n"));
  EXPECT_THAT(plan.out, HasSubstr("Plan: 1 to add, 0 to change, 1 to destroy."));

  HostRun replaced = Host("apply");
  ASSERT_EQ(replaced.status, 0) << Describe(replaced);
  // Offsets in the output stand for the order of events. The old network must be gone before the
  // new one is started, because both use the same CIDR.
  const size_t destroyed = replaced.out.find("ambrix_network.n: Destruction complete");
  const size_t creating = replaced.out.find("ambrix_network.n: Creating...");
  ASSERT_NE(destroyed, std::string::npos) << replaced.out;
  EXPECT_LT(destroyed, creating) << replaced.out;
  const json entry = StateResource("ambrix_network", "n");
  EXPECT_NE(entry.value("id", ""), oldRef);
  // The state file drops the key once the resource is whole, instead of writing false. That is why
  // the earlier check reads it with a default.
  EXPECT_FALSE(entry.contains("tainted")) << entry.dump();
  ASSERT_EQ(sim->ObjectsOf("network").size(), 1u);
  // One network is left and it is the one the state names, so the old object did not linger and
  // the new one was not made twice.
  EXPECT_EQ(sim->ObjectsOf("network")[0].value("_ref", ""), entry.value("id", ""));

  // By hand: taint marks it for replacement, untaint takes that back.
  ProcessResult unknown = Local({"taint", "ambrix_network.m"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("the state holds no resource ambrix_network.m"));
  // Tainting edits the state and leaves the object alone, which is why untaint is enough to get
  // back to a plan without changes.
  ProcessResult taint = Local({"taint", "ambrix_network.n"});
  ASSERT_EQ(taint.status, 0) << taint.err;
  EXPECT_THAT(taint.out, HasSubstr("ambrix_network.n is tainted"));
  EXPECT_THAT(Host("plan").out, HasSubstr("-/+ ambrix_network.n (tainted, must be replaced)"));
  ProcessResult untaint = Local({"untaint", "ambrix_network.n"});
  ASSERT_EQ(untaint.status, 0) << untaint.err;
  EXPECT_THAT(Host("plan").out, HasSubstr("No changes."));
}

TEST_F(HostFeatures, DetailedExitCodeAndJson) {
  WriteConfig(scenario());
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The same three creates are pending in the first and last case: with the flag that gives 2,
  // without it 0. An error gives 1 even with the flag, so a script can tell a failure from pending
  // changes. After the apply further down, the flag gives 0.
  for (const Case& c : std::vector<Case>{
           {{"--detailed-exitcode"}, 2},
           {{"--detailed-exitcode", "--target", "ambrix_network.nope"}, 1},
           {{}, 0},
       }) {
    HostRun r = Host("plan", c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << Describe(r);
  }
  HostRun planned = Host("plan", {"--json"});
  ASSERT_EQ(planned.status, 0) << Describe(planned);
  // With false as the third argument a parse error does not throw but yields a discarded value.
  // That is no object, so the next check fails and prints the output.
  const json plan = json::parse(planned.out, nullptr, false);
  ASSERT_TRUE(plan.is_object()) << planned.out;
  EXPECT_EQ(plan["format_version"], "1.1");
  EXPECT_EQ(plan["summary"], json({{"add", 3}, {"change", 0}, {"destroy", 0}}));
  ASSERT_EQ(plan["resource_changes"].size(), 3u);
  json net;
  // Looked up by address, so the test does not depend on the order in which the changes are
  // listed.
  for (const json& c : plan["resource_changes"]) {
    if (c["address"] == "ambrix_network.n1") net = c;
  }
  EXPECT_EQ(net["action"], "create");
  EXPECT_EQ(net["after"]["cidr"], "10.92.0.0/24");
  // Unknown: what the provider computes and what waits for the view's id;
  // an unset optional attribute is not, and a default is known.
  EXPECT_EQ(net["after_unknown"], json({"gateway", "network_view_name"})) << net;
  EXPECT_EQ(net["after"]["reserve_ip"], 0) << net;
  EXPECT_FALSE(net["after"].contains("network_name")) << net;

  ASSERT_EQ(Host("apply").status, 0);
  EXPECT_EQ(Host("plan", {"--detailed-exitcode"}).status, 0);
  // With resources to refresh, standard output is still the document alone.
  HostRun refreshed = Host("plan", {"--json"});
  EXPECT_THAT(refreshed.err, HasSubstr("Refreshing state..."));
  // An empty list is expected, not a missing key, which would compare as null.
  EXPECT_EQ(json::parse(refreshed.out, nullptr, false)["resource_changes"], json::array())
      << refreshed.out;
  ProcessResult shown = Local({"show", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const json st = json::parse(shown.out, nullptr, false);
  EXPECT_EQ(st["format_version"], "1.0");
  ASSERT_EQ(st["resources"].size(), 3u) << shown.out;
  // Index 1 relies on the order of addresses: ambrix_cname_record.www, ambrix_network.n1,
  // ambrix_network_view.lab. The network precedes the view because '.' sorts before '_'.
  EXPECT_EQ(st["resources"][1]["address"], "ambrix_network.n1");
  // Unlike the state file, this document spells the flag out even when it is false.
  EXPECT_EQ(st["resources"][1]["tainted"], false);
  // The dependency comes from the ${...} reference in the configuration; nothing declares it
  // separately.
  EXPECT_EQ(st["resources"][1]["dependencies"], json({"ambrix_network_view.lab"}));
}

TEST_F(HostFeatures, SavedPlansApplyExactlyOnce) {
  WriteConfig(scenario());
  const std::string file = dir->File("net.plan");
  // The target brings along what it refers to, hence two creates: the view and the network. The
  // record is left out.
  HostRun planned = Host("plan", {"--target", "ambrix_network.n1", "--out", file});
  ASSERT_EQ(planned.status, 0) << Describe(planned);
  EXPECT_THAT(planned.out, HasSubstr("Plan: 2 to add, 0 to change, 0 to destroy."));
  struct stat sb {};
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  // The plan file carries the configuration along, so group and others must get no access to it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // The configuration changes after the plan: the plan still applies as shown.
  json more = scenario();
  // A second record, a copy of www under another alias, that the saved plan knows nothing of.
  more["ambrix_cname_record"]["ftp"] = more["ambrix_cname_record"]["www"];
  more["ambrix_cname_record"]["ftp"]["alias"] = "ftp";
  WriteConfig(more);
  HostRun applied = ApplyPlan(file);
  ASSERT_EQ(applied.status, 0) << Describe(applied);
  EXPECT_THAT(applied.out, HasSubstr("ambrix_network.n1: Creation complete"));
  // No record at all: www was outside the target and ftp came after the plan was made.
  EXPECT_TRUE(sim->ObjectsOf("record:cname").empty());
  EXPECT_EQ(sim->ObjectsOf("network").size(), 1u);

  // The first run changed the state the plan was made from, so the same file no longer fits. This
  // is what keeps a plan from being applied twice.
  HostRun again = ApplyPlan(file);
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("the state changed since the plan " + file + " was made"));

  // Planned against the same state, but an object went away meanwhile.
  ASSERT_EQ(Host("apply").status, 0);
  // The full apply catches up on both records, so the next plan starts from a state that matches
  // the configuration.
  EXPECT_EQ(sim->ObjectsOf("record:cname").size(), 2u);
  const std::string stale = dir->File("stale.plan");
  ASSERT_EQ(Host("plan", {"--out", stale}).status, 0);
  std::string viewRef;
  // Picked by name, so any other view the simulator holds does not matter.
  for (const json& v : sim->ObjectsOf("networkview")) {
    if (v.value("name", "") == "lab") viewRef = v.value("_ref", "");
  }
  ASSERT_TRUE(sim->RemoveObject(viewRef)) << viewRef;
  // Emptied here so that the check after the refused run sees the requests of that run alone. They
  // must all be GETs: the host looked at the objects and changed none.
  sim->ClearJournal();
  HostRun refused = ApplyPlan(stale);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("the objects changed since the plan " + stale));
  for (const json& request : sim->Journal()) EXPECT_EQ(request["method"], "GET") << request;

  // The file is still stale, but the message is about the option, so the options are judged before
  // the objects are compared.
  HostRun rejected = ApplyPlan(stale, {"--refresh=false"});
  EXPECT_EQ(rejected.status, 64);  // a usage error
  EXPECT_THAT(rejected.err, HasSubstr("takes the configuration"));
}

// Two tainted resources, one in the other: the inner one goes first, and it
// is made again with what the outer one's new object has.
TEST_F(HostFeatures, NestedTaintedResourcesAreReplacedInOrder) {
  // The allocation takes both the network's cidr and its gateway. The gateway is computed by the
  // provider, so the allocation's vm_name cannot be settled before the new network exists.
  WriteConfig({{"ambrix_network", {{"m", {{"cidr", "10.93.0.0/24"}, {"tenant_id", "t1"}}}}},
               {"ambrix_ip_allocation",
                {{"h",
                  {{"cidr", "${ambrix_network.m.cidr}"},
                   {"vm_name", "vm-${ambrix_network.m.gateway}"},
                   {"vm_id", "vm-1"},
                   {"tenant_id", "t1"}}}}}});
  ASSERT_EQ(Host("apply").status, 0);
  // Both are marked by hand, so each has its own reason to be replaced and the plan must not count
  // either twice.
  for (const std::string addr : {"ambrix_network.m", "ambrix_ip_allocation.h"}) {
    ASSERT_EQ(Local({"taint", addr}).status, 0);
  }
  HostRun replaced = Host("apply");
  ASSERT_EQ(replaced.status, 0) << Describe(replaced);
  EXPECT_THAT(replaced.out, HasSubstr("Plan: 2 to add, 0 to change, 2 to destroy."));
  const size_t innerGoes = replaced.out.find("ambrix_ip_allocation.h: Destroying...");
  const size_t outerGoes = replaced.out.find("ambrix_network.m: Destroying...");
  const size_t outerMade = replaced.out.find("ambrix_network.m: Creation complete");
  const size_t innerMade = replaced.out.find("ambrix_ip_allocation.h: Creation complete");
  ASSERT_NE(innerMade, std::string::npos) << replaced.out;
  // Removal runs against the references and creation along them: the allocation leaves before its
  // network, and the network is complete before the allocation is.
  EXPECT_LT(innerGoes, outerGoes) << replaced.out;
  EXPECT_LT(outerMade, innerMade) << replaced.out;
  // Read from the state after the replacement, so vm_name has to carry the gateway of the new
  // network.
  const std::string gateway =
      StateResource("ambrix_network", "m")["attributes"].value("gateway", "");
  EXPECT_EQ(StateResource("ambrix_ip_allocation", "h")["attributes"].value("vm_name", ""),
            "vm-" + gateway);
  EXPECT_EQ(sim->ObjectsOf("network").size(), 1u);
}

TEST_F(HostFeatures, TargetedDestroyTakesTheDependents) {
  WriteConfig(scenario());
  ASSERT_EQ(Host("apply").status, 0);
  // For a destroy the target draws in what refers to it, the opposite of a plan, where it draws in
  // what it refers to. The network goes with its view and the record stays.
  HostRun destroyed = Host("destroy", {"--target", "ambrix_network_view.lab"});
  ASSERT_EQ(destroyed.status, 0) << Describe(destroyed);
  EXPECT_THAT(destroyed.out, HasSubstr("Plan: 0 to add, 0 to change, 2 to destroy."));
  EXPECT_THAT(destroyed.out, HasSubstr("ambrix_network.n1: Destruction complete"));
  EXPECT_THAT(destroyed.out, Not(HasSubstr("ambrix_cname_record.www: Destroying")));
  EXPECT_TRUE(sim->ObjectsOf("network").empty());
  ProcessResult list = Local({"state", "list"});
  // Compared whole: the command prints one address per line and nothing else.
  EXPECT_EQ(list.out, "ambrix_cname_record.www\n");
}

TEST_F(HostFeatures, AChangeTheUpdateRefusesIsPlannedAndAppliedAsAReplacement) {
  json resources = {{"ambrix_cname_record", scenario()["ambrix_cname_record"]}};
  WriteConfig(resources);
  ASSERT_EQ(Host("apply").status, 0);
  const std::string oldRef = StateResource("ambrix_cname_record", "www").value("id", "");
  // The new value alone makes the difference. No taint is involved, so the plan must work out by
  // itself that this attribute cannot be updated in place.
  resources["ambrix_cname_record"]["www"]["canonical"] = "web2.feat.test";
  WriteConfig(resources);

  HostRun plan = Host("plan");
  EXPECT_THAT(plan.out, HasSubstr("-/+ ambrix_cname_record.www (must be replaced)\n"));
  EXPECT_THAT(plan.out, HasSubstr("    canonical: \"web.feat.test\" → \"web2.feat.test\"  # "
                                  "forces replacement\n"));
  EXPECT_THAT(plan.out, HasSubstr("Plan: 1 to add, 0 to change, 1 to destroy."));
  HostRun replaced = Host("apply");
  ASSERT_EQ(replaced.status, 0) << Describe(replaced);
  // The old record goes first, since the new one has the same alias and zone.
  EXPECT_LT(LineOf(replaced.out, "ambrix_cname_record.www: Destruction complete"),
            LineOf(replaced.out, "ambrix_cname_record.www: Creating..."))
      << replaced.out;
  const json records = sim->ObjectsOf("record:cname");
  ASSERT_EQ(records.size(), 1u) << sim->Objects().dump();
  EXPECT_EQ(records[0].value("canonical", ""), "web2.feat.test");
  // A new id shows that the record was really made again and not edited.
  EXPECT_NE(StateResource("ambrix_cname_record", "www").value("id", ""), oldRef);
  EXPECT_THAT(Host("plan").out, HasSubstr("No changes."));
}

TEST_F(HostFeatures, ReplacingANetworkReplacesTheAllocationsInIt) {
  json resources = network(1);
  // The allocation refers to the network's cidr, which stays the same when the network is
  // replaced. Comparing attributes would find nothing to do, so the replacement has to follow from
  // the reference itself.
  resources["ambrix_ip_allocation"] = {{"a",
                                        {{"cidr", "${ambrix_network.n.cidr}"},
                                         {"ip_addr", "10.91.0.4"},
                                         {"vm_name", "vm1"},
                                         {"tenant_id", "t1"}}}};
  WriteConfig(resources);
  ASSERT_EQ(Host("apply").status, 0);
  // The network alone is marked; the second add and the second destroy in the plan are the
  // allocation's.
  ASSERT_EQ(Local({"taint", "ambrix_network.n"}).status, 0);

  HostRun plan = Host("plan");
  EXPECT_THAT(plan.out, HasSubstr("-/+ ambrix_ip_allocation.a (must be replaced: replaced "
                                  "because ambrix_network.n is replaced)\n"));
  EXPECT_THAT(plan.out, HasSubstr("Plan: 2 to add, 0 to change, 2 to destroy."));
  HostRun replaced = Host("apply");
  ASSERT_EQ(replaced.status, 0) << Describe(replaced);
  EXPECT_LT(LineOf(replaced.out, "ambrix_ip_allocation.a: Destruction complete"),
            LineOf(replaced.out, "ambrix_network.n: Destroying..."))
      << replaced.out;

  // Every entry of the state names an object the appliance holds.
  std::set<std::string> held;
  // Kept in a variable because items() only refers to the document it is called on. The objects
  // are grouped by type, and their refs are gathered into one set.
  const json objects = sim->Objects();
  for (const auto& [type, list] : objects.items()) {
    for (const json& o : list) held.insert(o.value("_ref", ""));
  }
  // Named for the same reason: the loop below walks a part of it, which must outlive the loop's
  // first expression.
  const json state = State();
  for (const json& r : state["resources"]) {
    EXPECT_EQ(held.count(r.value("id", "")), 1u) << r.dump() << "\n" << sim->Objects().dump();
  }
  EXPECT_THAT(Host("plan").out, HasSubstr("No changes."));
}

// A plain TEST without the fixture: no simulator is started, and the plugin x and the files named
// need not exist, because the options are refused before any of them is opened.
TEST(HostFeatureOptions, MisplacedOnesAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"taint"}, "Error: taint needs an address"},
           {{"untaint", "t.a", "t.b"}, "Error: untaint takes one address"},
           {{"apply", "p.plan", "--plugin", "x", "--config", "c.json"},
            "Error: apply PLANFILE takes the configuration, --target and --refresh from the plan"},
           {{"apply", "--json", "--plugin", "x", "--config", "c.json"},
            "Error: --json needs --auto-approve (or a PLANFILE): standard output is for programs, "
            "not for a question"},
           {{"show", "--target", "t.a"},
            "Error: --target is not an option of show (it is one of plan, apply, destroy)"},
       }) {
    std::vector<std::string> argv{PLUGIN_HOST_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.status, 64) << testing::PrintToString(c.args);
    // The first line alone is compared, so text after it does not matter. Without a newline, find
    // gives npos and the whole text is taken.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error) << testing::PrintToString(c.args);
  }
}

}  // namespace
