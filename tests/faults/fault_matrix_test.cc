// The fault matrix: every resource type's create, read, update and delete,
// end to end through plugin-host and the plugin, while ulex-sim injects one
// kind of fault into the requests of that operation. Each case must end in
// success where the repeat of a failed request recovers, otherwise in an
// error that names the resource; never in a crash; and with a state file
// that holds exactly the objects the simulator holds (nothing lost, nothing
// invented). A fault-free run of the same command afterwards must converge.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/state/state.h"
#include "support/e2e.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing_support::Describe;
using testing_support::E2ETest;
using testing_support::HostRun;
using testing_support::Simulator;

enum class Op {
  Create,          // the create's write
  CreateReadback,  // the read that ends a create, after the object exists
  CreateGateway,   // a network's gateway address, after the network exists
  Read,            // refresh during plan
  Refresh,         // refresh during an apply that changes nothing
  Update,
  Delete,
};

enum class Fault {
  StatusOnce,    // one 500 answer; the repeat succeeds
  StatusAlways,  // 500 on every attempt
  Close,         // connection dropped in the middle of the answer
  Truncate,      // a 200 whose JSON is cut in half
  NonJson,       // a 200 with an HTML body
  SlowOnce,      // one answer slower than connect_timeout
  SlowAlways,    // every answer slower than connect_timeout
  BadCert,       // the server's certificate does not verify
  NoRef,         // a 200 whose object (or search match) carries no "_ref" or name
  Lost,          // the request takes effect once, its answer is cut off
  Oversized,     // 500 on every attempt with a 5 MB body, more than gRPC's default limit
  Dropped,       // the request takes effect once, not a byte of answer on its reused connection
  None,          // no fault: the update is refused by the resource itself
};

const char* opName(Op op) {
  switch (op) {
    case Op::Create:
      return "create";
    case Op::CreateReadback:
      return "create_readback";
    case Op::CreateGateway:
      return "create_gateway";
    case Op::Read:
      return "read";
    case Op::Refresh:
      return "refresh";
    case Op::Update:
      return "update";
    case Op::Delete:
      return "delete";
  }
  return "?";
}

const char* faultName(Fault f) {
  switch (f) {
    case Fault::StatusOnce:
      return "status_once";
    case Fault::StatusAlways:
      return "status_always";
    case Fault::Close:
      return "close";
    case Fault::Truncate:
      return "truncate";
    case Fault::NonJson:
      return "nonjson";
    case Fault::SlowOnce:
      return "slow_once";
    case Fault::SlowAlways:
      return "slow_always";
    case Fault::BadCert:
      return "bad_cert";
    case Fault::NoRef:
      return "no_ref";
    case Fault::Lost:
      return "lost_answer";
    case Fault::Oversized:
      return "oversized";
    case Fault::Dropped:
      return "dropped_answer";
    case Fault::None:
      return "refused";
  }
  return "?";
}

// A request the fault is aimed at: method and a regular expression searched
// in the request path.
struct Target {
  std::string method;
  std::string path;
};

std::string typePath(const std::string& object) { return "/" + object + "$"; }
std::string refPath(const std::string& object) { return "/" + object + "/"; }

// One resource type (or one kind of it) under test, named "subject".
struct Row {
  std::string name;    // test name part
  std::string type;    // resource type
  std::string object;  // the simulator's object type the resource stands for
  // Objects the resource needs, created directly on the simulator before
  // the baseline is taken: {object type, body}.
  std::vector<std::pair<std::string, json>> prerequisites;
  json config;
  json changed;  // the configuration after a change; null when updates are refused
  // The error of a refused update; empty when the host plans the change as
  // a replacement instead (nothing refuses it).
  std::string refusal;
  Target create, read, update, remove;
  bool hasGateway = false;
};

Row makeRow(std::string name, std::string type, std::string object) {
  Row r;
  r.name = std::move(name);
  r.type = std::move(type);
  r.object = std::move(object);
  return r;
}

std::vector<Row> rows() {
  const json t = "t1";
  auto network = [](const std::string& cidr) {
    return std::pair<std::string, json>{"network",
                                        {{"network", cidr}, {"network_view", "default"}}};
  };
  std::vector<Row> out;

  Row view = makeRow("network_view", "ambrix_network_view", "networkview");
  view.config = {{"network_view_name", "fault-view"}, {"tenant_id", t}};
  view.refusal = "the plan needs to replace it, which cannot be done";
  view.create = {"POST", typePath("networkview")};
  view.read = {"GET", typePath("networkview")};      // the view is read by name
  view.remove = {"DELETE", refPath("networkview")};  // never sent: delete only forgets
  out.push_back(view);

  Row net = makeRow("network", "ambrix_network", "network");
  net.config = {{"cidr", "10.60.0.0/24"}, {"tenant_id", t}, {"reserve_ip", 1}};
  net.create = {"POST", typePath("network")};
  net.read = {"GET", refPath("network")};
  net.remove = {"DELETE", refPath("network")};
  net.hasGateway = true;
  out.push_back(net);

  Row fixed = makeRow("ip_allocation_fixed", "ambrix_ip_allocation", "fixedaddress");
  fixed.prerequisites = {network("10.61.0.0/24")};
  fixed.config = {
      {"vm_name", "vm1"}, {"cidr", "10.61.0.0/24"}, {"vm_id", "id-1"}, {"tenant_id", t}};
  fixed.changed = fixed.config;
  fixed.changed["mac_addr"] = "0a:00:00:00:00:01";
  fixed.create = {"POST", typePath("fixedaddress")};
  fixed.read = fixed.update = fixed.remove = {"", refPath("fixedaddress")};
  out.push_back(fixed);

  Row host = makeRow("ip_allocation_host", "ambrix_ip_allocation", "record:host");
  host.prerequisites = {network("10.62.0.0/24")};
  host.config = {{"vm_name", "vm2"},      {"cidr", "10.62.0.0/24"}, {"zone", "fault.test"},
                 {"dns_view", "default"}, {"vm_id", "id-2"},        {"tenant_id", t}};
  host.changed = host.config;
  host.changed["mac_addr"] = "0a:00:00:00:00:02";
  host.create = {"POST", typePath("record:host")};
  host.read = host.update = host.remove = {"", refPath("record:host")};
  out.push_back(host);

  // The association owns no object: it binds the prerequisite address, and
  // its create, update and delete all write that address.
  Row assoc = makeRow("ip_association", "ambrix_ip_association", "fixedaddress");
  assoc.prerequisites = {
      network("10.63.0.0/24"),
      {"fixedaddress",
       {{"network_view", "default"}, {"ipv4addr", "10.63.0.10"}, {"mac", "00:00:00:00:00:00"}}}};
  assoc.config = {
      {"cidr", "10.63.0.0/24"}, {"ip_addr", "10.63.0.10"}, {"mac_addr", "0a:00:00:00:00:03"},
      {"vm_id", "id-3"},        {"vm_name", "vm3"},        {"tenant_id", t}};
  assoc.changed = assoc.config;
  assoc.changed["mac_addr"] = "0a:00:00:00:00:04";
  assoc.create = assoc.update = assoc.remove = {"PUT", refPath("fixedaddress")};
  assoc.read = {"GET", refPath("fixedaddress")};
  out.push_back(assoc);

  Row a = makeRow("a_record", "ambrix_a_record", "record:a");
  a.prerequisites = {network("10.64.0.0/24")};
  a.config = {{"vm_name", "web1"},
              {"cidr", "10.64.0.0/24"},
              {"zone", "fault.test"},
              {"ip_addr", ""},
              {"tenant_id", t}};
  a.create = {"POST", typePath("record:a")};
  a.read = a.remove = {"", refPath("record:a")};
  out.push_back(a);

  Row ptr = makeRow("ptr_record", "ambrix_ptr_record", "record:ptr");
  ptr.prerequisites = {network("10.65.0.0/24")};
  ptr.config = {{"vm_name", "web2"},
                {"cidr", "10.65.0.0/24"},
                {"zone", "fault.test"},
                {"ip_addr", "10.65.0.20"},
                {"tenant_id", t}};
  ptr.create = {"POST", typePath("record:ptr")};
  ptr.read = ptr.remove = {"", refPath("record:ptr")};
  out.push_back(ptr);

  Row cname = makeRow("cname_record", "ambrix_cname_record", "record:cname");
  cname.config = {
      {"alias", "www"}, {"zone", "fault.test"}, {"canonical", "web1.fault.test"}, {"tenant_id", t}};
  cname.create = {"POST", typePath("record:cname")};
  cname.read = cname.remove = {"", refPath("record:cname")};
  out.push_back(cname);

  for (Row& r : out) {
    r.read.method = "GET";
    if (r.update.method.empty() && !r.update.path.empty()) r.update.method = "PUT";
    if (r.remove.method.empty()) r.remove.method = "DELETE";
  }
  return out;
}

struct Case {
  Row row;
  Op op;
  Fault fault;
};

std::vector<Case> cases() {
  const Fault faults[] = {Fault::StatusOnce, Fault::StatusAlways, Fault::Close,
                          Fault::Truncate,   Fault::NonJson,      Fault::SlowOnce,
                          Fault::SlowAlways, Fault::BadCert,      Fault::NoRef,
                          Fault::Lost,       Fault::Oversized,    Fault::Dropped};
  std::vector<Case> out;
  for (const Row& row : rows()) {
    std::vector<Op> ops = {Op::Create, Op::CreateReadback, Op::Read, Op::Refresh, Op::Delete};
    if (row.hasGateway) ops.push_back(Op::CreateGateway);
    if (row.changed.is_null()) {
      if (!row.refusal.empty()) out.push_back({row, Op::Update, Fault::None});
    } else {
      ops.push_back(Op::Update);
    }
    for (Op op : ops)
      for (Fault f : faults) out.push_back({row, op, f});
  }
  return out;
}

std::string nameOf(const Case& c) {
  return c.row.name + "_" + opName(c.op) + "_" + faultName(c.fault);
}

std::string caseName(const testing::TestParamInfo<Case>& info) { return nameOf(info.param); }

// Keeps test listings readable (the default prints the bytes).
void PrintTo(const Case& c, std::ostream* os) { *os << nameOf(c); }

// Object types whose objects the provider may create or leave behind; the
// read-only built-ins and host record entries are not objects of their own.
const std::set<std::string> kWritable = {"networkview",  "network",     "networkcontainer",
                                         "fixedaddress", "record:host", "record:a",
                                         "record:ptr",   "record:cname"};

// Every writable object on the simulator by reference.
std::map<std::string, json> objectsByRef(const Simulator& sim) {
  std::map<std::string, json> out;
  json all = sim.Objects();
  if (!all.is_object()) return out;
  for (const auto& [type, list] : all.items()) {
    if (!kWritable.count(type) || !list.is_array()) continue;
    for (const json& o : list) out[o.value("_ref", "")] = o;
  }
  return out;
}

// What every fault case needs: injecting the fault, waiting for the
// simulator to finish, and comparing the state with its objects.
class FaultFixture : public E2ETest {
 protected:
  void addFault(Fault f, const Target& target) {
    json fault = {{"method", target.method}, {"path", target.path}};
    switch (f) {
      case Fault::StatusOnce:
        fault.update({{"action", "status"}, {"status", 500}, {"count", 1}});
        break;
      case Fault::StatusAlways:
        fault.update({{"action", "status"}, {"status", 500}, {"count", -1}});
        break;
      case Fault::Close:
        fault.update({{"action", "close"}, {"count", -1}});
        break;
      case Fault::Truncate:
        fault.update({{"action", "truncate"}, {"count", -1}});
        break;
      case Fault::NonJson:
        fault.update({{"action", "nonjson"}, {"count", -1}});
        break;
      case Fault::SlowOnce:
        fault.update({{"action", "delay"}, {"delay_ms", 2500}, {"count", 1}});
        break;
      case Fault::SlowAlways:
        fault.update({{"action", "delay"}, {"delay_ms", 2500}, {"count", -1}});
        break;
      case Fault::NoRef: {
        // A search answers a list, a read by reference one object.
        const bool search = !target.path.empty() && target.path.back() == '$';
        fault.update({{"action", "status"},
                      {"status", 200},
                      {"body", search ? "[{}]" : "{}"},
                      {"count", -1}});
        break;
      }
      case Fault::Lost:
        fault.update({{"action", "lose"}, {"count", 1}});
        break;
      case Fault::Oversized:
        // An error page: the plugin quotes it in its error text, so the
        // answer to the host outgrows 4 MiB unless the plugin shortens it.
        fault.update({{"action", "status"},
                      {"status", 500},
                      {"body", std::string(5'000'000, 'x')},
                      {"count", -1}});
        break;
      case Fault::Dropped:
        fault.update({{"action", "drop"}, {"count", 1}});
        break;
      case Fault::BadCert:
      case Fault::None:
        return;
    }
    auto r = sim->Call("POST", "/_sim/faults", fault.dump());
    ASSERT_EQ(r.status, 200) << r.body << r.error;
  }

  // A delayed request is still served after the client gave up; waits until
  // every request that reached the simulator has been answered.
  void waitUntilIdle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto counters = json::parse(sim->Call("GET", "/_sim/counters").body, nullptr, false);
      json journal = sim->Journal();
      if (counters.is_object() && journal.is_array() &&
          counters.value("requests", -1) == static_cast<int>(journal.size()))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the simulator did not answer every request in time";
  }

  // The faulted run: a bad certificate means the plugin trusts the
  // certificate of another simulator instead of this one's.
  HostRun faultedRun(const std::string& command, Fault f) {
    if (f != Fault::BadCert) return Host(command);
    std::string error;
    std::unique_ptr<Simulator> other = Simulator::Start(ULEX_SIM_PATH, otherDir_.path(), &error);
    EXPECT_TRUE(other) << error;
    if (!other) return HostRun{};
    // Host() hands the plugin the certificate of `sim`; the configuration
    // still names this simulator's port.
    std::swap(sim, other);
    HostRun run = Host(command);
    std::swap(sim, other);
    return run;
  }

  struct Findings {
    std::vector<std::string> lost;      // on the simulator, not in the state
    std::vector<std::string> invented;  // in the state, not on the simulator
  };

  // Compares the state's ids with the simulator's objects created since the
  // baseline, leaving out what stays behind by design: a network view after
  // its resource is destroyed (delete only forgets it) and the gateway and
  // reserved addresses of a network the state holds (they go with it).
  Findings compare(bool viewForgotten) {
    Findings f;
    std::map<std::string, json> objects = objectsByRef(*sim);
    std::set<std::string> held;
    json state = State();
    if (state.is_object() && state.contains("resources")) {
      for (const json& r : state["resources"]) {
        std::string id = r.value("id", "");
        std::string ref = id;
        if (r.value("type", "") == "ambrix_network_view") {
          ref.clear();
          for (const auto& [k, o] : objects)
            if (o.value("name", "") == id && k.rfind("networkview/", 0) == 0) ref = k;
        }
        if (ref.empty() || !objects.count(ref)) {
          f.invented.push_back(r.value("type", "") + "." + r.value("name", "") + " id=" + id);
        } else {
          held.insert(ref);
        }
      }
    }
    auto ofHeldNetwork = [&](const json& o) {
      for (const std::string& ref : held) {
        const json& n = objects[ref];
        if (ref.rfind("network/", 0) == 0 && n.value("network", "") == o.value("network", "") &&
            n.value("network_view", "") == o.value("network_view", ""))
          return o.value("mac", "") == "00:00:00:00:00:00";
      }
      return false;
    };
    for (const auto& [ref, o] : objects) {
      if (baseline_.count(ref) || held.count(ref)) continue;
      if (viewForgotten && ref.rfind("networkview/", 0) == 0) continue;
      if (ref.rfind("fixedaddress/", 0) == 0 && ofHeldNetwork(o)) continue;
      f.lost.push_back(ref);
    }
    return f;
  }

  // Writes the simulator carried out under one of the given faults while
  // the client never saw their answer (it gave up first, or the answer was
  // cut). A late create leaves an object the state cannot know of; a late
  // delete removes an object the state still holds.
  int lateWrites(const std::set<std::string>& faults, const std::string& method, int status) {
    int n = 0;
    json journal = sim->Journal();
    if (!journal.is_array()) return 0;
    for (const json& e : journal) {
      if (faults.count(e.value("fault", "")) && e.value("method", "") == method &&
          e.value("status", 0) == status)
        ++n;
    }
    return n;
  }

  // The request that got no answer went out again only as the connector's
  // rules say, not replayed below them: a read's repeat asks for the proxy
  // search, a create is not repeated, a delete or update is repeated once.
  void expectSentAsTheRulesSay(const std::string& method) {
    json journal = sim->Journal();
    ASSERT_TRUE(journal.is_array());
    size_t i = 0;
    while (i < journal.size() && journal[i].value("fault", "") != "drop") ++i;
    ASSERT_LT(i, journal.size()) << "the fault hit nothing";
    const json& dropped = journal[i];
    size_t same = 0;
    for (size_t j = i + 1;
         j < journal.size() && journal[j].value("method", "") == dropped.value("method", "") &&
         journal[j].value("target", "") == dropped.value("target", "");
         ++j) {
      ++same;
    }
    EXPECT_EQ(same, method == "DELETE" || method == "PUT" ? 1u : 0u) << journal.dump(1);
  }

  // Everything on the simulator now is not the work of the runs to come.
  void takeBaseline() {
    for (const auto& [ref, o] : objectsByRef(*sim)) baseline_.insert(ref);
  }

  std::set<std::string> baseline_;
  testing_support::TempDir otherDir_;
};

class FaultMatrix : public FaultFixture, public testing::WithParamInterface<Case> {
 protected:
  const Row& row() const { return GetParam().row; }
  std::string address() const { return row().type + ".subject"; }

  void writeSubject(const json& attributes) {
    WriteConfig({{row().type, {{"subject", attributes}}}});
  }

  void createPrerequisites() {
    for (const auto& [type, body] : row().prerequisites) {
      auto r = sim->Call("POST", "/ulex/v2.7/" + type, body.dump());
      ASSERT_EQ(r.status, 201) << type << " " << r.body << r.error;
    }
  }

  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    createPrerequisites();
    takeBaseline();
  }
};

TEST_P(FaultMatrix, EndsCleanly) {
  const Case& c = GetParam();
  const Row& r = c.row;
  const bool slow = c.fault == Fault::SlowOnce || c.fault == Fault::SlowAlways;

  // Everything but a create starts from the resource applied without faults.
  const bool creating =
      c.op == Op::Create || c.op == Op::CreateReadback || c.op == Op::CreateGateway;
  writeSubject(r.config);
  if (!creating) {
    HostRun setup = Host("apply");
    ASSERT_EQ(setup.status, 0) << Describe(setup);
  }
  const json before = StateResource(r.type, "subject");

  std::string command = "apply";
  Target target;
  switch (c.op) {
    case Op::Create:
      target = r.create;
      break;
    case Op::CreateReadback:
    case Op::Read:
    case Op::Refresh:
      target = r.read;
      break;
    case Op::CreateGateway:
      target = {"POST", typePath("fixedaddress")};
      break;
    case Op::Update:
      target = r.update;
      break;
    case Op::Delete:
      target = r.remove;
      command = "destroy";
      break;
  }
  if (c.op == Op::Read) command = "plan";
  if (slow) provider["connect_timeout"] = 1;
  json attributes = r.config;
  if (c.op == Op::Update) {
    if (r.changed.is_null()) {
      attributes["tenant_id"] = "t2";
    } else {
      attributes = r.changed;
    }
  }
  writeSubject(attributes);
  const json objectsBefore = sim->Objects();
  ASSERT_NO_FATAL_FAILURE(addFault(c.fault, target));

  HostRun run = faultedRun(command, c.fault);
  waitUntilIdle();
  SCOPED_TRACE(Describe(run));

  // Only a failed request whose repeat succeeds may end well; a delete that
  // only forgets its view sends nothing the fault could hit. A create (POST)
  // that got no answer is not repeated, since it may have taken effect: it
  // fails, saying the outcome is unknown.
  const bool reached = !(r.type == "ambrix_network_view" && c.op == Op::Delete);
  const bool unanswered =
      c.fault == Fault::SlowOnce || c.fault == Fault::Lost || c.fault == Fault::Dropped;
  const bool unknownCreate = unanswered && target.method == "POST";
  const bool recovers =
      (c.fault == Fault::StatusOnce || (unanswered && !unknownCreate)) || !reached;
  const bool shouldFail = c.fault == Fault::BadCert || c.fault == Fault::None || !recovers;
  if (const char* show = std::getenv("FAULTS_SHOW_ERRORS"); show && *show) {
    std::cout << nameOf(c) << ": " << run.err.substr(0, run.err.find('\n')) << "\n";
  }
  ASSERT_TRUE(run.status == 0 || run.status == 1) << "crashed";
  EXPECT_THAT(run.err + run.log, Not(HasSubstr("plugin call failed")));
  if (shouldFail) {
    EXPECT_EQ(run.status, 1);
    if (c.fault == Fault::BadCert) {
      EXPECT_THAT(run.err, HasSubstr("Error: provider \"ambrix\": "));
      EXPECT_THAT(run.err, HasSubstr("certificate"));
    } else {
      EXPECT_THAT(run.err, HasSubstr("Error: " + address() + ": "));
    }
    if (c.fault == Fault::None) {
      EXPECT_THAT(run.err, HasSubstr(r.refusal));
    }
    if (unknownCreate && reached) {
      EXPECT_THAT(run.err, HasSubstr("the outcome of the request is unknown: POST "));
    }
  } else {
    EXPECT_EQ(run.status, 0);
    if (c.op == Op::Read) {
      EXPECT_THAT(run.out, HasSubstr("No changes."));
    }
  }

  // A failure leaves a resource that existed as it was; a refused update
  // sends nothing that changes the appliance.
  if (shouldFail && !creating) {
    EXPECT_EQ(StateResource(r.type, "subject"), before);
  }
  if (c.fault == Fault::None) {
    EXPECT_EQ(sim->Objects(), objectsBefore);
  }

  // Nothing lost and nothing invented, except what a delayed write that
  // the appliance carried out after the client gave up explains: such an
  // object cannot be known to the state (late create), or the state still
  // holds what is gone (late delete).
  const bool viewForgotten = r.type == "ambrix_network_view" && c.op == Op::Delete &&
                             StateResource(r.type, "subject").is_null();
  // A lost answer to a delete is recognised by its repeat (the object is
  // gone), so only a delayed delete can leave the state behind.
  const int lateCreates = lateWrites({"delay", "lose", "drop"}, "POST", 201);
  const int lateDeletes = lateWrites({"delay"}, "DELETE", 200);
  auto expectConsistent = [&](const Findings& f) {
    EXPECT_LE(static_cast<int>(f.lost.size()), lateCreates)
        << "lost: " << testing::PrintToString(f.lost);
    EXPECT_LE(static_cast<int>(f.invented.size()), lateDeletes)
        << "invented: " << testing::PrintToString(f.invented);
  };
  Findings found = compare(viewForgotten);
  expectConsistent(found);
  if (c.fault == Fault::Dropped && reached) expectSentAsTheRulesSay(target.method);
  if (!found.lost.empty() || !found.invented.empty()) {
    std::cout << "late writes: " << nameOf(c) << " lost " << found.lost.size() << " invented "
              << found.invented.size() << "\n";
  }

  // The same command without the fault converges, unless a late write left
  // the state behind the appliance; then it fails naming the resource.
  sim->Call("DELETE", "/_sim/faults");
  provider.erase("connect_timeout");
  // A refused update converges by going back to what exists.
  writeSubject(c.fault == Fault::None ? r.config : attributes);
  // A failed create leaves its object tainted, to be replaced. A network
  // view's destroy only forgets it, so its replacement would find it still
  // there: it is kept as it is instead.
  const json left = StateResource(r.type, "subject");
  if (r.type == "ambrix_network_view" && left.is_object() && left.value("tainted", false)) {
    testing_support::ProcessResult kept = testing_support::RunProcess(
        {PLUGIN_HOST_PATH, "untaint", address(), "--state", dir->File("state.json")});
    EXPECT_EQ(kept.status, 0) << kept.err;
  }
  HostRun again = Host(command);
  waitUntilIdle();
  if (found.lost.empty() && found.invented.empty()) {
    EXPECT_EQ(again.status, 0) << Describe(again);
  } else if (again.status != 0) {
    EXPECT_EQ(again.status, 1) << Describe(again);
    EXPECT_THAT(again.err, HasSubstr("Error: " + address() + ": "));
  }
  expectConsistent(
      compare(viewForgotten || (r.type == "ambrix_network_view" && command == "destroy")));
  if (again.status == 0 && command == "destroy") {
    EXPECT_TRUE(StateResource(r.type, "subject").is_null());
  }
  if (again.status == 0 && command == "apply") {
    EXPECT_FALSE(StateResource(r.type, "subject").is_null());
  }
  // A change reported as done is on the appliance.
  if (again.status == 0 && c.op == Op::Update && !r.changed.is_null()) {
    const json o = objectsByRef(*sim)[StateResource(r.type, "subject").value("id", "")];
    const json mac =
        o.contains("ipv4addrs") ? o["ipv4addrs"][0].value("mac", "") : o.value("mac", "");
    EXPECT_EQ(mac, r.changed["mac_addr"]) << o.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, FaultMatrix, testing::ValuesIn(cases()), caseName);

// Resources that depend on each other, applied and destroyed while a fault
// hits every request but the connection check: a failure stops only what
// depends on it, and the state matches the simulator after every run.
class DependentFaults : public FaultFixture, public testing::WithParamInterface<Fault> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    takeBaseline();
  }

  json config() const {
    const std::string cidr = "${ambrix_network.net.cidr}";
    return {
        {"ambrix_network_view",
         {{"view", {{"network_view_name", "dep-view"}, {"tenant_id", "t1"}}}}},
        {"ambrix_network", {{"net", {{"cidr", "10.70.0.0/24"}, {"tenant_id", "t1"}}}}},
        {"ambrix_ip_allocation",
         {{"vm", {{"vm_name", "vm1"}, {"cidr", cidr}, {"vm_id", "id-1"}, {"tenant_id", "t1"}}}}},
        {"ambrix_ip_association",
         {{"bind",
           {{"cidr", cidr},
            {"ip_addr", "${ambrix_ip_allocation.vm.ip_addr}"},
            {"mac_addr", "0a:00:00:00:00:09"},
            {"vm_name", "vm1"},
            {"tenant_id", "t1"}}}}},
        {"ambrix_a_record",
         {{"web",
           {{"vm_name", "vm1"},
            {"cidr", cidr},
            {"zone", "dep.test"},
            {"ip_addr", "${ambrix_ip_allocation.vm.ip_addr}"},
            {"tenant_id", "t1"}}}}},
    };
  }

  // Runs `command` with the fault, then again without it; checks both.
  void faultedThenClean(const std::string& command) {
    SCOPED_TRACE(command);
    WriteConfig(config());
    const bool slow = GetParam() == Fault::SlowOnce || GetParam() == Fault::SlowAlways;
    if (slow) provider["connect_timeout"] = 1;
    WriteConfig(config());
    ASSERT_NO_FATAL_FAILURE(addFault(GetParam(), {"*", "^/ulex/[^/]+/(?!userprofile)"}));
    HostRun run = faultedRun(command, GetParam());
    waitUntilIdle();
    if (const char* show = std::getenv("FAULTS_SHOW_ERRORS"); show && *show) {
      std::cout << faultName(GetParam()) << " " << command << ": status " << run.status << "\n"
                << run.err;
    }
    EXPECT_TRUE(run.status == 0 || run.status == 1) << Describe(run);
    EXPECT_THAT(run.err + run.log, Not(HasSubstr("plugin call failed")));
    if (run.status != 0) {
      EXPECT_THAT(run.err, testing::ContainsRegex("Error: (ambrix_[a-z_]+\\.[a-z]+|provider)"));
    }
    sim->Call("DELETE", "/_sim/faults");
    provider.erase("connect_timeout");
    WriteConfig(config());
    checkAgainstSimulator(command == "destroy", run);

    HostRun again = Host(command);
    waitUntilIdle();
    if (late() == 0) {
      EXPECT_EQ(again.status, 0) << Describe(run) << Describe(again);
    }
    checkAgainstSimulator(command == "destroy", again);
  }

  int late() {
    return lateWrites({"delay", "lose", "drop"}, "POST", 201) +
           lateWrites({"delay"}, "DELETE", 200);
  }

  void checkAgainstSimulator(bool destroyed, const HostRun& run) {
    Findings f = compare(destroyed);
    EXPECT_LE(static_cast<int>(f.lost.size() + f.invented.size()), late())
        << "lost: " << testing::PrintToString(f.lost)
        << " invented: " << testing::PrintToString(f.invented) << "\n"
        << Describe(run);
  }
};

TEST_P(DependentFaults, ApplyAndDestroyStayConsistent) {
  ASSERT_NO_FATAL_FAILURE(faultedThenClean("apply"));
  ASSERT_NO_FATAL_FAILURE(faultedThenClean("destroy"));
  if (late() == 0) {
    json state = State();
    EXPECT_TRUE(state.is_object() && state["resources"].empty()) << state.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, DependentFaults,
                         testing::Values(Fault::StatusOnce, Fault::StatusAlways, Fault::Close,
                                         Fault::Truncate, Fault::NonJson, Fault::SlowOnce,
                                         Fault::SlowAlways, Fault::BadCert, Fault::NoRef,
                                         Fault::Lost, Fault::Oversized, Fault::Dropped),
                         [](const testing::TestParamInfo<Fault>& info) {
                           return std::string(faultName(info.param));
                         });

}  // namespace

namespace {

// Runs "$@" with files limited to $1 KiB and SIGXFSZ ignored, so that a
// write past the limit fails as on a full disk. Its output goes through
// pipes to processes without the limit; its exit status is kept.
const char kFileLimit[] =
    "set -o pipefail; limit=$1; shift; "
    "{ { trap '' XFSZ; ulimit -f \"$limit\"; exec \"$@\"; } 2>&1 1>&3 3>&- | cat; } 3>&1 1>&2 "
    "| cat";

std::set<std::string> addressesIn(const std::string& text, const std::string& pattern) {
  std::set<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// The state's disk fills up during an apply of 200 A records (the journal
// and the state file stop growing at 32 KiB, far below what 200 entries
// need). A change is reported complete only once it is on disk; after the
// first failed write no operation starts; what was made but not recorded is
// named. With room again, the next apply creates again only what was named.
TEST_F(FaultFixture, DiskFullReportsOnlyWhatIsRecorded) {
  const std::string cidr = "10.80.0.0/22";
  ASSERT_EQ(sim->Call("POST", "/ulex/v2.7/network",
                      json({{"network", cidr}, {"network_view", "default"}}).dump())
                .status,
            201);
  json records;
  for (int i = 0; i < 200; ++i) {
    records["ambrix_a_record"]["a" + std::to_string(i)] = {{"vm_name", "a-" + std::to_string(i)},
                                                           {"cidr", cidr},
                                                           {"zone", "disk.test"},
                                                           {"ip_addr", ""},
                                                           {"tenant_id", "t1"}};
  }
  WriteConfig(records);
  hostWrapper = {"/bin/bash", "-c", kFileLimit, "bash", "32"};
  HostRun full = Host("apply");
  hostWrapper.clear();
  ASSERT_EQ(full.status, 1) << Describe(full);
  // The run says the state could not be written: its last write failed, or
  // a later fold made good what the failed write had left out and the run
  // stopped starting operations (a create's intent, written first, may be
  // the write that failed).
  EXPECT_THAT(full.err,
              testing::AnyOf(HasSubstr("Error: cannot write the state: "),
                             HasSubstr("not attempted because the state cannot be written")));

  auto stateOr = host::LoadState(dir->File("state.json"));
  ASSERT_TRUE(stateOr.ok()) << stateOr.status().message();
  auto& state = *stateOr;
  ASSERT_LT(state.resources.size(), 200u) << "the limit was never reached";
  for (const auto& addr : addressesIn(full.out, "(\\S+): Creation complete after")) {
    EXPECT_TRUE(state.resources.count(addr)) << addr << " reported complete but not recorded";
  }
  // A failed write may still have put some of its lines on disk: those are
  // named and recorded, and the next run keeps them.
  const std::set<std::string> named =
      addressesIn(full.err, "Error: (\\S+): the change was made, but the state may not record it");
  std::set<std::string> onSim, missing;
  for (const json& o : sim->ObjectsOf("record:a")) {
    std::string name = o.value("name", "");
    std::string addr = "ambrix_a_record.a" + name.substr(2, name.find('.') - 2);
    onSim.insert(addr);
    if (state.resources.count(addr)) continue;
    missing.insert(addr);
    EXPECT_TRUE(named.count(addr)) << addr << " was created, is not recorded and is not named";
  }
  // At most one per slot of the run's 10, however slow the syncs: a create
  // is sent only once its intent is on disk, none starts once a write has
  // failed (an intent in the failed batch or the one after stops its
  // create, and is not named: nothing was made), so a slot has at most its
  // last create's put unrecorded. A run that went on starting operations
  // would name most of the 200.
  EXPECT_LE(named.size(), 10u) << Describe(full);
  EXPECT_EQ(addressesIn(full.out, "(\\S+): Creating\\.\\.\\.").size(), onSim.size());

  HostRun again = Host("apply");
  EXPECT_EQ(again.status, 0) << Describe(again);
  EXPECT_EQ(sim->ObjectsOf("record:a").size(), 200 + missing.size());
  auto afterOr = host::LoadState(dir->File("state.json"));
  ASSERT_TRUE(afterOr.ok()) << afterOr.status().message();
  EXPECT_EQ(afterOr->resources.size(), 200u);
}

}  // namespace
