// Secrets: the password, its Base64 form and the Base64 form of
// "user:password" (the basic authentication value) appear nowhere the
// plugin, the host or the appliance's journal write; the plugin's socket is
// private to its user; the plugin refuses to start without the host's cookie.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "absl/strings/escaping.h"
#include "reliability/reliability_support.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing_support::E2ETest;
using testing_support::HostRun;
using testing_support::ReadFile;
using Clock = std::chrono::steady_clock;

// The connector's encoding of the Authorization value.
std::string base64(const std::string& in) { return absl::Base64Escape(in); }

// Pins the padded form: two bytes end in one "=", one byte in two. If the helper encoded
// differently from the connector, the searches below would look for a text that cannot occur and
// pass without checking anything.
TEST(Base64, MatchesKnownValues) {
  EXPECT_EQ(base64("admin:e2e-Secret-7"), "YWFdoS30CGOkFIVkP1IfnI20");
  EXPECT_EQ(base64("ab"), "YWI=");
  EXPECT_EQ(base64("a"), "YQ==");
}

// One resource of each of the seven types. The appliance refuses the CNAME's
// first create (and the connector's one resend), so that an error text is
// among the outputs.
json allTypes() {
  const std::string cidr = "${ambrix_network.net.cidr}";
  // Eight resources, since the allocation type appears twice, once with a zone and DNS view and
  // once without. The references order the work: what takes its cidr from the network waits for
  // it, and the association also waits for the address of the "fixed" allocation.
  return {
      {"ambrix_network_view",
       {{"view", {{"network_view_name", "secret-view"}, {"tenant_id", "t1"}}}}},
      {"ambrix_network", {{"net", {{"cidr", "10.70.0.0/24"}, {"tenant_id", "t1"}}}}},
      {"ambrix_ip_allocation",
       {{"fixed", {{"vm_name", "vm1"}, {"cidr", cidr}, {"tenant_id", "t1"}}},
        {"host",
         {{"vm_name", "vm2"},
          {"cidr", cidr},
          {"zone", "secret.test"},
          {"dns_view", "default"},
          {"tenant_id", "t1"}}}}},
      {"ambrix_ip_association",
       {{"assoc",
         {{"cidr", cidr},
          {"ip_addr", "${ambrix_ip_allocation.fixed.ip_addr}"},
          {"mac_addr", "0a:1b:2c:3d:4e:5f"},
          {"vm_id", "id-1"},
          {"vm_name", "vm1"},
          {"tenant_id", "t1"}}}}},
      {"ambrix_a_record",
       {{"a",
         {{"vm_name", "web"},
          {"cidr", cidr},
          {"ip_addr", ""},
          {"zone", "secret.test"},
          {"tenant_id", "t1"}}}}},
      {"ambrix_ptr_record",
       {{"p",
         {{"vm_name", "web"},
          {"cidr", cidr},
          {"ip_addr", ""},
          {"zone", "secret.test"},
          {"tenant_id", "t1"}}}}},
      {"ambrix_cname_record",
       {{"c",
         {{"alias", "www"},
          {"zone", "secret.test"},
          {"canonical", "web.secret.test"},
          {"tenant_id", "t1"}}}}},
  };
}

// Searches finished outputs for credentials as plain substrings. The password is a parameter,
// because one test logs in with a different one than the simulator's own.
class Secrets : public E2ETest {
 protected:
  // The texts that must never be written anywhere.
  std::vector<std::string> secrets(const std::string& password) const {
    // Both Base64 forms are needed, because encoding works on groups of three bytes and a prefix
    // shifts them: "ab" gives "YWI=", but "x:ab" gives "eDphYg==", which does not contain it.
    return {password, base64(password), base64(sim->user() + ":" + password)};
  }

  void expectClean(const std::string& what, const std::string& text,
                   const std::string& password) const {
    for (const auto& s : secrets(password)) {
      EXPECT_THAT(text, Not(HasSubstr(s))) << what << " holds " << s;
    }
  }

  // Every request the appliance received carried credentials, and the journal
  // shows them only as redacted.
  void expectJournalRedacted(const std::string& password) const {
    json journal = sim->Journal();
    ASSERT_TRUE(journal.is_array());
    // With an empty journal the loop below would check nothing and pass. A failed ASSERT here
    // leaves this helper only; the calling test goes on.
    ASSERT_FALSE(journal.empty());
    for (const auto& entry : journal) {
      ASSERT_TRUE(entry["headers"].is_object()) << entry.dump();
      std::string auth;
      for (const auto& [name, value] : entry["headers"].items()) {
        // Header names are case-insensitive in HTTP, so the client's spelling must not matter.
        if (strcasecmp(name.c_str(), "Authorization") == 0) auth = value.dump();
      }
      // `auth` stays empty when a request has no such header, so a missing header fails here too.
      // The expected text includes quotes because dump() writes the value as JSON.
      EXPECT_EQ(auth, "\"REDACTED\"") << entry.dump();
    }
    expectClean("the simulator's journal", journal.dump(), password);
  }
};

// Runs the whole life of the resources, including one failing apply, and keeps each run's output.
// The searches come at the end, when the log and the journal cover all the runs.
TEST_F(Secrets, ApplyAndDestroyOfEveryTypeWriteNoCredential) {
  WriteConfig(allTypes());
  // The fault is limited to two uses: one would let the connector's resend succeed, so the first
  // apply would not fail. The failing apply uses up both, which lets the second apply create the
  // CNAME.
  ASSERT_EQ(
      sim->Call(
             "POST", "/_sim/faults",
             R"({"method":"POST","path":"record:cname","count":2,"action":"status","status":400,)"
             R"("body":{"Error":"UlexDataError: refused for the test","code":"x","text":"no"}})")
          .status,
      200);

  std::vector<std::pair<std::string, HostRun>> runs;
  runs.emplace_back("plan", Host("plan"));
  runs.emplace_back("failing apply", Host("apply"));
  EXPECT_EQ(runs.back().second.status, 1);
  EXPECT_THAT(runs.back().second.err, HasSubstr("Error: ambrix_cname_record.c:"));
  runs.emplace_back("apply", Host("apply"));
  EXPECT_EQ(runs.back().second.status, 0) << runs.back().second.err;
  // Read before destroy rewrites the file, so that the state is searched both with its resources
  // and after their removal.
  const std::string state = ReadFile(dir->File("state.json"));
  // Eight entries show that the second apply completed the set, so the searched state really holds
  // a resource of each type.
  EXPECT_EQ(json::parse(state)["resources"].size(), 8u);
  runs.emplace_back("show", Show());
  runs.emplace_back("destroy", Host("destroy"));
  EXPECT_EQ(runs.back().second.status, 0) << runs.back().second.err;

  for (const auto& [name, run] : runs) {
    expectClean(name + " standard output", run.out, sim->password());
    expectClean(name + " standard error", run.err, sim->password());
  }
  // The log holds the plugin's standard error and anything it printed after
  // the handshake, for every run.
  const std::string log = ReadFile(dir->File("veldmark.log"));
  // Makes sure the log has debug output; a search through an empty or quiet log would prove
  // nothing.
  EXPECT_THAT(log, HasSubstr("[DEBUG]"));
  expectClean("the log file", log, sim->password());
  expectClean("the state file after apply", state, sim->password());
  expectClean("the state file after destroy", ReadFile(dir->File("state.json")), sim->password());
  expectJournalRedacted(sim->password());
}

// Here the secret is the password the user typed wrongly. It must stay out of the error text, the
// log and the state although the login fails.
TEST_F(Secrets, RefusedCredentialsAreNotEchoed) {
  const std::string wrong = "Wrong-Canary-42";
  provider["password"] = wrong;
  WriteConfig({{"ambrix_network_view", {{"v", {{"network_view_name", "x"}, {"tenant_id", "t"}}}}}});
  HostRun run = Host("apply");
  EXPECT_EQ(run.status, 1);
  // The 401 shows that the credentials were sent and refused, rather than the run failing earlier
  // without using them.
  EXPECT_THAT(run.err, HasSubstr("401"));
  for (const auto& [what, text] : {std::pair{"stdout", run.out},
                                   {"stderr", run.err},
                                   {"log", ReadFile(dir->File("veldmark.log"))},
                                   {"state", ReadFile(dir->File("state.json"))}}) {
    expectClean(what, text, wrong);
  }
  // Refused requests are journalled too, and their header must be redacted just like that of an
  // accepted one.
  expectJournalRedacted(wrong);
}

TEST_F(Secrets, TheRunningPluginsSocketIsPrivate) {
  // The plugin's socket directory goes under this TMPDIR; a slow answer keeps
  // the plugin running while the directory is examined.
  const std::string tmp = dir->File("t");
  // A fresh directory, so whatever appears in it comes from this run, and it can be expected to be
  // empty at the end.
  ASSERT_TRUE(fs::create_directory(tmp));
  WriteConfig({{"ambrix_network_view", {{"v", {{"network_view_name", "s"}, {"tenant_id", "t"}}}}}});
  ASSERT_EQ(sim->Call("POST", "/_sim/faults", R"({"action":"delay","delay_ms":1500})").status, 200);
  auto env = reliability::Environment({{"SSL_CERT_FILE", sim->certFile()}, {"TMPDIR", tmp}},
                                      reliability::kProviderEnv);
  // Started in the background, since the directory has to be examined while the apply is still
  // running.
  pid_t hostPid = reliability::Spawn(
      {PLUGIN_HOST_PATH, "apply", "--plugin", PROVIDER_PATH, "--config", dir->File("config.json"),
       "--state", dir->File("state.json"), "--log", dir->File("veldmark.log"), "--auto-approve"},
      env, dir->File("host.out"), dir->File("host.err"));
  ASSERT_GT(hostPid, 0);

  fs::path socket;
  // Looks about every 5 ms, so a delay of 1500 ms leaves room for up to 300 looks. After 20 s
  // without a socket the loop gives up and the assertion below reports it.
  for (auto until = Clock::now() + std::chrono::seconds(20); socket.empty() && Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec)) {
      if (fs::exists(e.path() / "plugin.sock")) socket = e.path() / "plugin.sock";
    }
  }
  ASSERT_FALSE(socket.empty()) << "no socket appeared under " << tmp;
  EXPECT_FALSE(reliability::ChildrenOf(hostPid).empty()) << "the plugin is not running";
  struct stat st {};
  ASSERT_EQ(stat(socket.parent_path().c_str(), &st), 0);
  // The mask covers the setuid, setgid and sticky bits as well, so 01700 fails just as 0750 does.
  // The directory's mode is the one checked because reaching the socket requires search permission
  // on it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  // lstat does not follow links, so a symbolic link named plugin.sock would fail the socket check.
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, getuid());

  EXPECT_EQ(reliability::WaitFor(hostPid, 60), 0) << ReadFile(dir->File("host.err"));
  // Checked as soon as the host has exited, so the plugin must have removed its directory by then.
  EXPECT_TRUE(fs::is_empty(tmp)) << "the plugin left its socket directory behind";
}

TEST_F(Secrets, WithoutTheCookieThePluginRefusesAndCreatesNoSocket) {
  const std::string notice =
      "This binary is a plugin. It is meant to be started by its host (plugin-host or Veldmark), "
      "not run directly.\n";
  const std::string tmp = dir->File("t");
  ASSERT_TRUE(fs::create_directory(tmp));
  // All the cookies share one directory, so it is checked after each run; the trace names the
  // cookie in a failure message.
  for (const std::string cookie :
       {"", "wrong", "a385c665dc5822baf5ba6c130ca3c4fd486c19b71338eb8c8c6add33f0b43407"}) {
    SCOPED_TRACE("cookie \"" + cookie + "\"");
    auto r = testing_support::RunProcess({PROVIDER_PATH},
                                         {{"VELDMARK_PLUGIN_MAGIC_COOKIE", cookie},
                                          {"VELDMARK_PLUGIN_PROTOCOL_VERSIONS", "4,5"},
                                          {"TMPDIR", tmp}},
                                         {}, 20);
    EXPECT_EQ(r.status, 1);
    // Compared as a whole, not as a substring, so any further line on standard error fails.
    // Standard output must stay empty, which rules out a handshake.
    EXPECT_EQ(r.err, notice);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

}  // namespace
