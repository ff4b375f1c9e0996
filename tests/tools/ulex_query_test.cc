// ulex-query as a user runs it: argument and environment handling, and its
// answers from a simulator seeded with grid data and objects to list.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrix_version.h"
#include "support/count.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Env = std::map<std::string, std::string>;

// What one run of the program left behind. The two streams are kept apart because the tests want
// an empty standard output whenever a query fails, with the reason on standard error.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A folder with a unique name under the system's temporary directory, deleted with all its
// contents when the object goes out of scope. Whatever writes into it must have stopped by then.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, hence the writable data(). The pointer it returns is
    // to that same buffer, so the name is copied into path_ before tmpl is gone.
    std::string tmpl = (fs::temp_directory_path() / "ulexq-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code a failed removal is ignored; the throwing overload would end the test
    // program if it threw from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Exactly the given environment, plus PATH.
std::vector<std::string> environment(const Env& env) {
  std::vector<std::string> text;
  if (const char* path = std::getenv("PATH")) text.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : env) text.push_back(k + "=" + v);
  return text;
}

// Cases list just what a user types after the program's name; the path of the binary, a macro set
// by the build, is put in front here. The call returns when the run is over, so the outcome is
// final.
Outcome runQuery(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv = {ULEX_QUERY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  testing_support::ProcessResult r = testing_support::Run(argv, environment(env));
  return Outcome{r.status, r.out, r.err};
}

using testing_support::CountOf;

// The host's hint after a refused login, which ulex-query repeats.
const char* kHint =
    "The appliance refused the user name or password: check the provider settings \"username\" "
    "and \"password\" (or AMBRIX_USERNAME and AMBRIX_PASSWORD in the environment).\n";

// Settings that are complete and well formed, but with a port where no server is expected. A run
// that passes the argument and environment checks therefore fails at connecting, which lets the
// tests below tell an early refusal from a late one. Tests that need one setting different change
// a copy.
const Env kNoServer = {{"AMBRIX_SERVER", "127.0.0.1"},
                       {"AMBRIX_USERNAME", "admin"},
                       {"AMBRIX_PASSWORD", "hunter2-secret"},
                       {"PORT", "1"},
                       {"CONNECT_TIMEOUT", "5"}};

// Both runs get none of the connection settings, so these options must be answered before the
// required ones are looked for.
TEST(UlexQueryTest, VersionAndHelp) {
  Outcome v = runQuery({"--version"}, {});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("ulex-query ") + AMBRIX_VERSION + "\n");

  Outcome h = runQuery({"--help"}, {});
  EXPECT_EQ(h.status, 0);
  // A sample of each sort of entry: commands with no, optional and required arguments, the tenant
  // option, and environment variables.
  for (const char* word :
       {"members", "grid", "capacity [NAME]", "upgrade-status TYPE", "networks VIEW",
        "host-records VIEW CIDR", "--tenant ID", "AMBRIX_SERVER", "SSLMODE", "POOL_CONNECTIONS"})
    EXPECT_NE(h.out.find(word), std::string::npos) << word;
}

// The settings given are valid, so the arguments are the one thing wrong in each case. Status 64
// marks a usage error; the tests below expect 1 when the arguments were fine but the run failed.
TEST(UlexQueryTest, BadUsageFailsBeforeConnecting) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nodes"},
      {"upgrade-status"},
      {"members", "extra"},
      {"capacity", "a", "b"},
      {"networks"},
      {"fixed-addresses", "lab"},
      {"a-records", "zone", "view", "extra"},
      {"members", "--tenant", "t1"},
      {"networks", "lab", "--tenant"},
      {"networks", "lab", "--tenant", "t1", "--tenant", "t2"},
      // An argument that looks like an option is never taken as a name.
      {"networks", "--lab"},
      {"networks", "-x"},
      {"fixed-addresses", "lab", "-10.0.0.0/8"},
      {"networks", "lab", "--tenant", "-t"},
      {"networks", "lab", "--tenant="},
      {"orphans"},
      {"orphans", "--state"},
      {"orphans", "--state", "s.json", "extra"}};
  for (const auto& args : cases) {
    Outcome o = runQuery(args, kNoServer);
    EXPECT_EQ(o.status, 64) << ::testing::PrintToString(args);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("usage: ulex-query"), std::string::npos);
    // No request was tried, so the client library logged nothing.
    EXPECT_EQ(o.err.find("request error"), std::string::npos);
  }
}

TEST(UlexQueryTest, CommandHelpPrintsThatCommandsUsageAndSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const Case cases[] = {
      {{"networks", "--help"}, "usage: ulex-query networks VIEW [--tenant ID]\n"},
      {{"networks", "lab", "-h"}, "usage: ulex-query networks VIEW [--tenant ID]\n"},
      {{"members", "--help"}, "usage: ulex-query members\n"},
      {{"orphans", "--help"}, "usage: ulex-query orphans --state FILE [--tenant ID]\n"},
  };
  for (const Case& c : cases) {
    // No server listens: a query would fail.
    Outcome o = runQuery(c.args, kNoServer);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(c.args) << o.err;
    // rfind with position 0 can match at the start of the text alone, so this says that the output
    // begins with the usage line; further help may follow it.
    EXPECT_EQ(o.out.rfind(c.usage, 0), 0u) << o.out;
    // Help that was asked for goes to standard output, unlike the usage text after a mistake,
    // which the test above finds on standard error.
    EXPECT_EQ(o.err, "");
  }
}

TEST(UlexQueryTest, BadEnvironmentIsReported) {
  struct Case {
    // One change to kNoServer: `unset` is removed, then `var` is set to `value`. Either name may
    // be empty, meaning no such change.
    std::string unset, var, value, message;
  };
  const Case cases[] = {
      {"AMBRIX_SERVER", "", "",
       "missing required attribute \"server\" (set it in the configuration or in AMBRIX_SERVER)"},
      {"AMBRIX_PASSWORD", "", "",
       "missing required attribute \"password\" (set it in the configuration or in "
       "AMBRIX_PASSWORD)"},
      // An empty variable counts as unset, as in the provider.
      {"", "AMBRIX_USERNAME", "",
       "missing required attribute \"username\" (set it in the configuration or in "
       "AMBRIX_USERNAME)"},
      {"", "SSLMODE", "maybe", "invalid value for SSLMODE: \"maybe\" is not a boolean"},
      {"", "CONNECT_TIMEOUT", "soon",
       "invalid value for CONNECT_TIMEOUT: \"soon\" is not an integer"},
      {"", "POOL_CONNECTIONS", "1x",
       "invalid value for POOL_CONNECTIONS: \"1x\" is not an integer"},
      // Checked before anything is sent: the port would carry the request elsewhere.
      {"", "PORT", "443@10.0.0.1",
       "provider setting \"port\": invalid port \"443@10.0.0.1\": a port is a decimal number "
       "from 1 to 65535"},
  };
  for (const Case& c : cases) {
    Env env = kNoServer;
    // Erasing the empty name finds no entry and does nothing. The row for AMBRIX_USERNAME relies
    // on this: the variable stays in the environment with an empty value, which is a different
    // input from a variable that is absent.
    env.erase(c.unset);
    if (!c.var.empty()) env[c.var] = c.value;
    Outcome o = runQuery({"members"}, env);
    EXPECT_EQ(o.status, 1) << c.message;
    // The whole of standard error is compared, so a log line or a second error beside the expected
    // one would fail the case.
    EXPECT_EQ(o.err, "Error: " + c.message + "\n");
  }
}

// The run gets as far as connecting with the password loaded, so an error that printed the
// settings or the request's credentials would show it here.
TEST(UlexQueryTest, UnreachableServerFailsWithoutShowingThePassword) {
  Outcome o = runQuery({"members"}, kNoServer);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Error: "), std::string::npos);
  EXPECT_EQ(o.err.find("hunter2-secret"), std::string::npos);
}

// ---- Against the simulator ----

const char* kSeed = R"({
  "member": [
    {"host_name": "ax1.example.test", "config_addr_type": "IPV4", "time_zone": "UTC",
     "node_info": [{"ha_status": "ACTIVE", "hwid": "HW-1",
                    "mgmt_network_setting": {"address": "10.0.0.2", "gateway": "10.0.0.1",
                                             "subnet_mask": "255.255.255.0", "primary": true},
                    "service_status": [{"description": "DNS running", "service": "DNS",
                                        "status": "WORKING"}]}]},
    {"host_name": "ax2.example.test", "time_zone": "Europe/Berlin"}
  ],
  "grid": [{"name": "Lab Grid",
            "ntp_setting": {"enable_ntp": true,
                            "ntp_servers": [{"address": "10.0.0.123", "preffered": true}]}}],
  "capacityreport": [
    {"name": "ax1.example.test", "hardware_type": "V825", "max_capacity": 110000,
     "object_counts": [{"type_name": "DNS", "count": 42}], "percent_used": 3,
     "role": "Grid Master", "total_objects": 42},
    {"name": "ax2.example.test", "hardware_type": "V825", "max_capacity": 110000,
     "percent_used": 1, "role": "Grid Member", "total_objects": 7}
  ],
  "upgradestatus": [
    {"type": "GRID", "upgrade_group": "Default",
     "subelements_status": [{"member": "ax1.example.test", "current_version": "9.0.1",
                             "element_status": "OK", "ipv4_address": "10.0.0.2",
                             "ipv6_address": "", "status_value": "COMPLETED",
                             "steps_total": 5, "steps_completed": 5, "type": "GRID_MASTER"}]},
    {"type": "GROUP", "upgrade_group": "Default"}
  ],
  "networkview": [{"name": "lab", "extattrs": {"Tenant ID": {"value": "t1"}}},
                  {"name": "other", "extattrs": {"Tenant ID": {"value": "t2"}}}],
  "network": [
    {"network": "10.1.0.0/24", "network_view": "lab", "extattrs": {"Tenant ID": {"value": "t1"}}},
    {"network": "10.2.0.0/24", "network_view": "lab", "extattrs": {"Tenant ID": {"value": "t2"}}},
    {"network": "10.1.0.0/24", "network_view": "other"}
  ],
  "fixedaddress": [
    {"network_view": "lab", "ipv4addr": "10.1.0.5", "mac": "00:00:00:00:00:01",
     "extattrs": {"Tenant ID": {"value": "t1"}}},
    {"network_view": "lab", "ipv4addr": "10.1.0.6", "mac": "00:00:00:00:00:02",
     "extattrs": {"Tenant ID": {"value": "t2"}}},
    {"network_view": "lab", "ipv4addr": "10.2.0.5", "mac": "00:00:00:00:00:03"},
    {"network_view": "other", "ipv4addr": "10.1.0.5", "mac": "00:00:00:00:00:04"}
  ],
  "record:host": [
    {"name": "vm1.lab.test", "network_view": "lab", "ipv4addrs": [{"ipv4addr": "10.1.0.10"}],
     "extattrs": {"Tenant ID": {"value": "t1"}}},
    {"name": "vm2.lab.test", "network_view": "lab", "ipv4addrs": [{"ipv4addr": "10.2.0.10"}],
     "extattrs": {"Tenant ID": {"value": "t1"}}},
    {"name": "vm3.lab.test", "network_view": "other", "ipv4addrs": [{"ipv4addr": "10.1.0.10"}]}
  ],
  "record:a": [
    {"name": "web.lab.test", "ipv4addr": "10.1.0.20", "extattrs": {"Tenant ID": {"value": "t1"}}},
    {"name": "db.lab.test", "ipv4addr": "10.1.0.21", "extattrs": {"Tenant ID": {"value": "t2"}}},
    {"name": "web.lab.test", "view": "internal", "ipv4addr": "10.1.0.22"},
    {"name": "web.other.test", "ipv4addr": "10.1.0.23"}
  ],
  "record:ptr": [
    {"ptrdname": "web.lab.test", "ipv4addr": "10.1.0.20", "extattrs": {"Tenant ID": {"value": "t1"}}},
    {"ptrdname": "x.other.test", "ipv4addr": "10.2.0.20"}
  ],
  "record:cname": [
    {"name": "www.lab.test", "canonical": "web.lab.test", "extattrs": {"Tenant ID": {"value": "t1"}}},
    {"name": "ftp.lab.test", "canonical": "web.lab.test"}
  ]
})";

// The seed as served: the objects this provider made carry its ownership
// mark (what `orphans` looks for), and tenant t2's network has its gateway.
std::string servedSeed() {
  // The marks are added in code rather than written into kSeed, so the seed text stays short and
  // the list of owned objects stands in one place. The orphans test depends on exactly this list:
  // an object marked here and held by no state becomes a line of its expected output.
  json seed = json::parse(kSeed);
  const json owned = {{"value", "Veldmark"}};
  auto own = [&](const char* kind, const char* key, const char* value, const char* tenant) {
    for (auto& o : seed[kind]) {
      // An object without a tenant attribute yields the default, a JSON null, which equals no
      // tenant string, so it is left unmarked.
      const json tenantOf = o.value(json::json_pointer("/extattrs/Tenant ID/value"), json());
      if (o.value(key, "") == value && tenantOf == tenant) {
        o["extattrs"]["CMP Type"] = owned;
      }
    }
  };
  own("networkview", "name", "lab", "t1");
  own("network", "network", "10.1.0.0/24", "t1");
  own("network", "network", "10.2.0.0/24", "t2");
  own("fixedaddress", "ipv4addr", "10.1.0.5", "t1");
  own("record:a", "name", "web.lab.test", "t1");
  own("record:cname", "name", "www.lab.test", "t1");
  seed["fixedaddress"].push_back(
      {{"network_view", "lab"},
       {"ipv4addr", "10.2.0.1"},
       {"mac", "00:00:00:00:00:00"},
       {"extattrs", {{"CMP Type", owned}, {"Tenant ID", {{"value", "t2"}}}}}});
  // A VM's address made without a MAC: all-zero too, but not the gateway.
  seed["fixedaddress"].push_back(
      {{"network_view", "lab"},
       {"ipv4addr", "10.2.0.7"},
       {"mac", "00:00:00:00:00:00"},
       {"extattrs",
        {{"CMP Type", owned}, {"Tenant ID", {{"value", "t1"}}}, {"VM ID", {{"value", "vm-7"}}}}}});
  return seed.dump();
}

// Given to the simulator as the accepted password and to ulex-query through its environment. The
// tests also search the program's output for it, so it must be a text that would not turn up there
// by chance.
const char* kPassword = "s3cret-pw";

// A ulex-sim serving a seed from its own folder (the certificate and its standard error go
// there too), stopped with the object.
class Sim {
 public:
  // Writes the seed, starts the simulator and waits for its first line, which tells where it
  // listens. If that line lacks either part, port_ stays empty and started() is false; the
  // constructor itself reports no failure, so users of the class have to ask.
  Sim(const fs::path& dir, const std::string& seedText) {
    const fs::path seed = dir / "seed.json";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the simulator opens it.
    std::ofstream(seed) << seedText;
    // Port 0 lets the system pick a free port, so test binaries running side by side do not
    // collide. Standard output is a pipe because the chosen port is read from it.
    process_ = std::make_unique<testing_support::Process>(
        std::vector<std::string>{ULEX_SIM_BIN, "--listen", "127.0.0.1:0", "--user",
                                 std::string("admin:") + kPassword, "--cert-out",
                                 (dir / "cert").string(), "--seed", seed.string()},
        environment({}), testing_support::Sink::ToPipe(),
        testing_support::Sink::ToFile(dir / "sim.err"));
    // The simulator prints one line: "... https://127.0.0.1:PORT cert=PATH".
    std::string line = process_->ReadLine();
    size_t host = line.find("https://127.0.0.1:");
    size_t cert = line.find(" cert=");
    if (host != std::string::npos && cert != std::string::npos) {
      // For a line ending in ":40123 cert=/tmp/x", portAt is the index of the 4, the first
      // character that is not a digit is the space, and the port is "40123". The 6 below is the
      // length of " cert=", which leaves "/tmp/x".
      size_t portAt = host + std::string("https://127.0.0.1:").size();
      port_ = line.substr(portAt, line.find_first_not_of("0123456789", portAt) - portAt);
      cert_ = line.substr(cert + 6);
    }
  }
  // Waiting after the signal matters: when the destructor returns the process has ended, so the
  // folder it writes to can be removed and no simulator outlives the tests.
  ~Sim() {
    process_->Signal(SIGTERM);
    process_->Wait();
  }

  bool started() const { return !port_.empty(); }
  // Settings with which a query succeeds. The simulator's own certificate is named as the CA file,
  // so verification stays on. A new map is returned for each call, and tests may change theirs
  // freely.
  Env env() const {
    return {{"AMBRIX_SERVER", "127.0.0.1"},
            {"PORT", port_},
            {"AMBRIX_USERNAME", "admin"},
            {"AMBRIX_PASSWORD", kPassword},
            {"SSL_CERT_FILE", cert_}};
  }

 private:
  std::unique_ptr<testing_support::Process> process_;
  std::string port_, cert_;
};

// One simulator for the suite, seeded with members, grid and capacity data.
class UlexQuerySimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the simulator's seed, certificate and error log are written
    // into it. Teardown runs in the opposite order, so the process has stopped before its folder
    // is deleted.
    dir_ = new TempDir();
    sim_ = new Sim(dir_->path(), servedSeed());
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can take a working simulator
    // for granted.
    if (!sim_->started()) GTEST_SKIP() << "ulex-sim did not start";
  }

  static Env env() { return sim_->env(); }

  // Runs a query that must succeed and returns its parsed answer.
  static json query(const std::vector<std::string>& args, const Env& e = env()) {
    // The default environment is the simulator's; a test that varies a setting passes its own
    // copy.
    Outcome o = runQuery(args, e);
    // EXPECT and not ASSERT: this function returns a value, and gtest's fatal assertions can be
    // used just in functions returning void. A failed run is recorded and the function carries on.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find(kPassword), std::string::npos);
    EXPECT_EQ(o.out.find(kPassword), std::string::npos);
    // With exceptions turned off, output that is not JSON gives a discarded value. That is no
    // array, so the next line fails and shows the text instead of the parse throwing out of the
    // test.
    json j = json::parse(o.out, nullptr, false);
    EXPECT_TRUE(j.is_array()) << o.out;
    return j;
  }

  // Takes one string member from each item, in order. An item without it contributes "<missing>",
  // so the result keeps the list's length and a lost field shows up in the comparison.
  static std::vector<std::string> column(const json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.value(key, "<missing>"));
    return out;
  }

  // Shared by the tests of the suite. They send the simulator nothing but queries, so they do not
  // depend on each other's order; a test that writes into the folder must choose names that do not
  // clash with the simulator's seed.json, cert and sim.err.
  static inline TempDir* dir_ = nullptr;
  static inline Sim* sim_ = nullptr;
};

TEST_F(UlexQuerySimTest, EmptyOptionalVariablesTakeTheirDefaults) {
  // Taken as set, each would fail: "" is no boolean or integer, and an empty
  // version makes a path the appliance does not know.
  Env e = env();
  for (const char* var : {"ULEX_VERSION", "SSLMODE", "CONNECT_TIMEOUT", "POOL_CONNECTIONS"})
    e[var] = "";
  // The seed has two members, so a full answer shows that none of the four empty values was taken
  // literally.
  EXPECT_EQ(query({"members"}, e).size(), 2u);
}

TEST_F(UlexQuerySimTest, MembersWithTheirNodes) {
  json members = query({"members"});
  EXPECT_EQ(column(members, "host_name"),
            (std::vector<std::string>{"ax1.example.test", "ax2.example.test"}));
  EXPECT_EQ(column(members, "time_zone"), (std::vector<std::string>{"UTC", "Europe/Berlin"}));
  // `_ref` is not in the seed: the server assigns it, and it starts with the object's type.
  for (const auto& m : members) EXPECT_EQ(m["_ref"].get<std::string>().rfind("member/", 0), 0u);
  // Only the asked-for fields come back.
  EXPECT_FALSE(members[0].contains("config_addr_type"));
  const json& node = members[0]["node_info"][0];
  EXPECT_EQ(node["ha_status"], "ACTIVE");
  EXPECT_EQ(node["mgmt_network_setting"]["gateway"], "10.0.0.1");
  EXPECT_EQ(node["mgmt_network_setting"]["primary"], true);
  EXPECT_EQ(node["service_status"][0]["description"], "DNS running");
}

// Besides reaching nested members, these checks cover types: numbers and booleans must come
// through as such, since a JSON 42 does not equal the string "42".
TEST_F(UlexQuerySimTest, GridCapacityAndUpgradeStatus) {
  json grid = query({"grid"});
  ASSERT_EQ(grid.size(), 1u);
  EXPECT_EQ(grid[0]["name"], "Lab Grid");
  EXPECT_EQ(grid[0]["ntp_setting"]["enable_ntp"], true);
  EXPECT_EQ(grid[0]["ntp_setting"]["ntp_servers"][0]["address"], "10.0.0.123");
  EXPECT_EQ(grid[0]["ntp_setting"]["ntp_servers"][0]["preffered"], true);

  json all = query({"capacity"});
  EXPECT_EQ(column(all, "name"),
            (std::vector<std::string>{"ax1.example.test", "ax2.example.test"}));
  EXPECT_EQ(all[0]["object_counts"][0]["count"], 42);

  // The seed has a report for each of two members, so a single answer shows that the name narrowed
  // the search.
  json one = query({"capacity", "ax2.example.test"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["total_objects"], 7);
  EXPECT_EQ(one[0]["role"], "Grid Member");

  // The seed also holds an entry of type GROUP; getting one answer shows that TYPE was applied.
  json status = query({"upgrade-status", "GRID"});
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["type"], "GRID");
  EXPECT_EQ(status[0]["subelements_status"][0]["status_value"], "COMPLETED");
  EXPECT_EQ(status[0]["subelements_status"][0]["steps_completed"], 5);
}

TEST_F(UlexQuerySimTest, ListingsOfEachKindWithTheTenantCondition) {
  using Names = std::vector<std::string>;
  struct Case {
    std::vector<std::string> args;
    const char* key;  // the member compared
    Names want;       // in answer order
  };
  const Case cases[] = {
      {{"network-views"}, "name", {"default", "lab", "other"}},
      {{"network-views", "--tenant", "t1"}, "name", {"lab"}},
      {{"networks", "lab"}, "network", {"10.1.0.0/24", "10.2.0.0/24"}},
      {{"networks", "lab", "--tenant", "t2"}, "network", {"10.2.0.0/24"}},
      {{"networks", "nowhere"}, "network", {}},
      {{"networks", "--", "-lab"}, "network", {}},
      {{"fixed-addresses", "lab", "10.1.0.0/24"}, "ipv4addr", {"10.1.0.5", "10.1.0.6"}},
      {{"fixed-addresses", "--tenant", "t2", "lab", "10.1.0.0/24"}, "ipv4addr", {"10.1.0.6"}},
      {{"fixed-addresses", "other", "10.1.0.0/24"}, "mac", {"00:00:00:00:00:04"}},
      // Host records: the view's records with an address inside the network.
      {{"host-records", "lab", "10.1.0.0/24"}, "name", {"vm1.lab.test"}},
      {{"host-records", "lab", "10.0.0.0/8", "--tenant", "t1"},
       "name",
       {"vm1.lab.test", "vm2.lab.test"}},
      {{"host-records", "other", "10.2.0.0/24"}, "name", {}},
      {{"a-records", "lab.test", "default"}, "ipv4addr", {"10.1.0.20", "10.1.0.21"}},
      {{"a-records", "lab.test", "default", "--tenant", "t1"}, "name", {"web.lab.test"}},
      {{"a-records", "lab.test", "internal"}, "ipv4addr", {"10.1.0.22"}},
      {{"ptr-records", "0.1.10.in-addr.arpa", "default"}, "ptrdname", {"web.lab.test"}},
      {{"ptr-records", "0.2.10.in-addr.arpa", "default", "--tenant", "t1"}, "ptrdname", {}},
      {{"cname-records", "lab.test", "default"}, "name", {"www.lab.test", "ftp.lab.test"}},
      {{"cname-records", "lab.test", "default", "--tenant", "t1"}, "canonical", {"web.lab.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(column(query(c.args), c.key), c.want);
  }
  // Objects come in their own JSON form, attributes included.
  json nets = query({"networks", "lab", "--tenant", "t1"});
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0]["network_view"], "lab");
  EXPECT_EQ(nets[0]["extattrs"]["Tenant ID"]["value"], "t1");
  EXPECT_EQ(nets[0]["_ref"].get<std::string>().rfind("network/", 0), 0u);
  json hosts = query({"host-records", "lab", "10.1.0.0/24"});
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["ipv4addrs"][0]["ipv4addr"], "10.1.0.10");

  // A tenant that cannot be encoded fails the listing instead of dropping
  // the condition and listing every tenant's networks.
  Outcome badTenant = runQuery({"networks", "lab", "--tenant", "t1\xFF"}, env());
  // The byte 0xFF cannot occur in UTF-8 text, and JSON strings must be UTF-8, so the search
  // condition has no valid encoding.
  EXPECT_EQ(badTenant.status, 1);
  EXPECT_EQ(badTenant.out, "");
  EXPECT_NE(badTenant.err.find("Error: cannot encode the attribute search"), std::string::npos)
      << badTenant.err;

  // The address has no prefix length. It must be refused rather than read as a single host or as a
  // network of some assumed size.
  Outcome bad = runQuery({"host-records", "lab", "10.1.0.0"}, env());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: \"10.1.0.0\" is not an IPv4 network in CIDR notation\n");
}

TEST_F(UlexQuerySimTest, CertificateAndCredentials) {
  struct Case {
    // `drop` is removed from the working settings before `change` is applied, and errHas is looked
    // for when the status is not 0. The value "401" also tells the loop to expect what goes with a
    // refused login.
    std::string name;
    Env change;
    std::vector<std::string> drop;
    int status;
    std::string errHas;
  };
  // The first two cases differ just in SSLMODE, so the second shows that the setting, and not the
  // missing CA file, decides whether an unverifiable certificate is accepted.
  const Case cases[] = {
      {"no CA file: certificate rejected", {}, {"SSL_CERT_FILE"}, 1, "certificate"},
      {"SSLMODE accepts the unverifiable certificate",
       {{"SSLMODE", "true"}},
       {"SSL_CERT_FILE"},
       0,
       ""},
      {"wrong password", {{"AMBRIX_PASSWORD", "wrong-pw"}}, {}, 1, "401"},
      {"wrong user", {{"AMBRIX_USERNAME", "nobody"}}, {}, 1, "401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e = env();
    for (const auto& k : c.drop) e.erase(k);
    for (const auto& [k, v] : c.change) e[k] = v;
    Outcome o = runQuery({"grid"}, e);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status != 0) {
      EXPECT_EQ(o.out, "");
      EXPECT_NE(o.err.find("Error: "), std::string::npos);
      EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
      // The error once, without the library's log lines repeating it.
      EXPECT_EQ(CountOf("\n" + o.err, "\nError: "), 1) << o.err;
      // A refused login is logged once by the library and brings the hint once. A rejected
      // certificate fails before there is any answer to the login, so neither may appear.
      EXPECT_EQ(CountOf(o.err, "ULEX request error"), c.errHas == "401" ? 1 : 0) << o.err;
      EXPECT_EQ(CountOf(o.err, kHint), c.errHas == "401" ? 1 : 0) << o.err;
    }
    // Checked for the successful case too, and for both the right password and the wrong one,
    // since an error might quote whichever was sent.
    EXPECT_EQ(o.err.find(kPassword), std::string::npos);
    EXPECT_EQ(o.err.find("wrong-pw"), std::string::npos);
  }
}

// Expected lines contain references the simulator assigned, so these are first read back with
// ordinary listings. A state and a journal are then written that hold some of the marked objects,
// and what remains must be listed.
TEST_F(UlexQuerySimTest, OrphansAreTheProvidersObjectsNoStateHolds) {
  // Returns the reference of the first item whose `key` equals `value`. A miss is recorded as a
  // failure with the list shown, and the empty string lets the lambda still return a value.
  auto refOf = [](const json& list, const char* key, const std::string& value) {
    for (const auto& item : list)
      if (item.value(key, "") == value) return item["_ref"].get<std::string>();
    ADD_FAILURE() << value << " not in " << list.dump();
    return std::string();
  };
  const json nets = query({"networks", "lab"});
  const std::string net1 = refOf(nets, "network", "10.1.0.0/24");
  const std::string net2 = refOf(nets, "network", "10.2.0.0/24");
  const std::string web =
      refOf(query({"a-records", "lab.test", "default"}), "name", "web.lab.test");
  const std::string fixed5 =
      refOf(query({"fixed-addresses", "lab", "10.1.0.0/24"}), "ipv4addr", "10.1.0.5");
  const std::string www =
      refOf(query({"cname-records", "lab.test", "default"}), "name", "www.lab.test");
  const std::string vm7 =
      refOf(query({"fixed-addresses", "lab", "10.2.0.0/24"}), "ipv4addr", "10.2.0.7");

  // One resource as it stands both in STATE's list and in a journal's put.
  auto resource = [](const std::string& type, const std::string& name, const std::string& id) {
    return json{{"type", type}, {"name", name}, {"id", id}, {"attributes", json::object()}};
  };
  // The view is held by its name; network 1 by STATE (a journal line older
  // than STATE removes it); network 2 and the A record by the journal, whose
  // last line was cut short by a crash.
  const fs::path state = dir_->path() / "orphans.json";
  // The record "gone" is held by the state but does not exist on the simulator. It must make no
  // difference: the listing goes from served objects to held ids, and an id without an object
  // gives no line.
  std::ofstream(state) << json{{"version", 1},
                               {"serial", 3},
                               {"resources",
                                {resource("ambrix_network_view", "lab", "lab"),
                                 resource("ambrix_network", "n1", net1),
                                 resource("ambrix_a_record", "gone", "record:a/x:gone/default")}}}
                              .dump();
  std::ofstream(state.string() + ".journal")
      << json{{"put", resource("ambrix_network", "n2", net2)}}.dump() << "\n"
      << json{{"put", resource("ambrix_a_record", "web", web)}}.dump() << "\n"
      << json{{"remove", "ambrix_network.n1"}}.dump() << "\n"
      << R"({"put":{"type":"ambrix_cname_record","na)";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      // Network 2's gateway (all-zero MAC, no VM) belongs to the network.
      {{"orphans", "--state", state.string()},
       3,
       "fixedaddress " + fixed5 + " 10.1.0.5 in lab\nfixedaddress " + vm7 +
           " 10.2.0.7 in lab\nrecord:cname " + www + " www.lab.test\n"},
      {{"orphans", "--state", state.string(), "--tenant", "t2"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = runQuery(c.args, env());
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    // Finding orphans is a result and not an error, so standard error stays empty even with status
    // 3.
    EXPECT_EQ(o.err, "");
  }

  // With a state that holds nothing, tenant t2's network and its gateway.
  const fs::path empty = dir_->path() / "empty.json";
  std::ofstream(empty) << R"({"version": 1, "resources": []})";
  // The option is given here in its --tenant=ID form, and before --state. The view lab is marked
  // too, but for tenant t1, so it is left out.
  Outcome all = runQuery({"orphans", "--tenant=t2", "--state", empty.string()}, env());
  EXPECT_EQ(all.status, 3) << all.err;
  EXPECT_EQ(all.out,
            "network " + net2 + " 10.2.0.0/24 in lab\nfixedaddress " +
                refOf(query({"fixed-addresses", "lab", "10.2.0.0/24"}), "ipv4addr", "10.2.0.1") +
                " 10.2.0.1 in lab\n");

  // A state that cannot be read lists nothing.
  Outcome missing = runQuery({"orphans", "--state", (dir_->path() / "nope.json").string()}, env());
  // Status 1 and not 3. Were a missing file taken as an empty state, a mistyped path would report
  // objects that are in use as orphans.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("not found"), std::string::npos) << missing.err;
}

// Names that hold terminal controls are shown escaped, as plugin-host shows them, wherever
// ulex-query prints text; its JSON stays JSON and keeps the names whole.
TEST(UlexQueryTerminalTest, ControlCharactersInNamesAreShownEscaped) {
  // This test needs its own seed and so its own simulator. The folder is declared first and is
  // therefore destroyed last, after the simulator has stopped.
  TempDir dir;
  // Sent raw to a terminal, the first sequence sets the window title, ended by the bell character,
  // and the second clears the screen.
  const std::string title = "\x1b]0;pwned\x07\x1b[2J";
  // The bytes c2 9b are the UTF-8 form of U+009B, which terminals may take as the start of a
  // control sequence. The literal is split there because a hex escape takes in all the hex digits
  // that follow, so "\x9b31" would be read as one escape.
  const std::string others =
      "del\x7f csi\xc2\x9b"
      "31m tab\t";
  const json owned = {{"CMP Type", {{"value", "Veldmark"}}}};
  // Both views carry the ownership mark and the state written below holds nothing, so both are
  // orphans. The view default has no mark and does not show up among them.
  const json seed = {
      {"networkview",
       {{{"name", title}, {"extattrs", owned}}, {{"name", others}, {"extattrs", owned}}}}};
  Sim sim(dir.path(), seed.dump());
  // Asserted rather than skipped as in the suite above, so a simulator that does not start fails
  // this test.
  ASSERT_TRUE(sim.started());
  const fs::path state = dir.path() / "state.json";
  std::ofstream(state) << R"({"version": 1, "resources": []})";

  Outcome orphans = runQuery({"orphans", "--state", state.string()}, sim.env());
  EXPECT_EQ(orphans.status, 3) << orphans.err;
  EXPECT_EQ(orphans.out.find('\x1b'), std::string::npos) << orphans.out;
  // The space before and the newline after pin the name as the last field of its line, with
  // nothing lost at either end. The tab becomes \t, so it cannot pass for a separator.
  EXPECT_EQ(CountOf(orphans.out, " \\x1b]0;pwned\\x07\\x1b[2J\n"), 1) << orphans.out;
  EXPECT_EQ(CountOf(orphans.out, " del\\x7f csi\\u009b31m tab\\t\n"), 1) << orphans.out;

  Outcome listed = runQuery({"network-views"}, sim.env());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;
  std::vector<std::string> names;
  for (const json& v : json::parse(listed.out, nullptr, false))
    names.push_back(v.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"default", title, others}));

  // An error that quotes the command line.
  Outcome bad = runQuery({"host-records", "lab", "\x1b[2J"}, sim.env());
  // The argument starts with an escape byte and not a dash, so it passes as an operand and is
  // refused by the network check, whose message quotes it.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: \"\\x1b[2J\" is not an IPv4 network in CIDR notation\n");
}

}  // namespace
