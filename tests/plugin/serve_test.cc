// The real test-provider binary: handshake, socket directory, and calls over
// gRPC for both protocol versions.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "plugin/plugin.h"
#include "proto/provider.grpc.pb.h"
#include "support/process.h"

namespace {
namespace pb = veldmark::plugin;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The two prefixes end in "=" so that a test only appends a value to get a full NAME=value entry
// for the child's environment.
const std::string kCookieVar = std::string(plugin::kMagicCookieEnv) + "=";
const std::string kVersionsVar = std::string(plugin::kProtocolVersionsEnv) + "=";
// Must stay below kCookieVar: constants in one file are initialized in the order they are written,
// and this one is built from that one.
const std::string kGoodCookie = kCookieVar + plugin::kMagicCookie;

// A temporary directory, removed with everything in it.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer; `path` takes its copy
    // before `t` goes away.
    std::string t = (fs::temp_directory_path() / "fwtest-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Exactly `env`, plus the sanitizer settings, so sanitized builds test the plugin alike.
std::vector<std::string> withSanitizerSettings(std::vector<std::string> env) {
  // An unset variable is left out, not passed on as an empty one.
  for (const char* var : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(var)) env.push_back(std::string(var) + "=" + v);
  }
  return env;
}

// The plugin as a child process with its standard output and error piped.
class Child {
 public:
  explicit Child(std::vector<std::string> env,
                 const std::vector<std::string>& argv = {TEST_PROVIDER})
      : process_(argv, withSanitizerSettings(std::move(env))) {}

  // The first line on standard output (with its "\n"), waiting up to 10 seconds.
  std::string ReadLine() {
    // Puts the newline back so that Served can match the handshake line including its end. An
    // empty result stays empty.
    std::string line = process_.ReadLine();
    return line.empty() ? line : line + "\n";
  }
  std::string Stdout() { return process_.Drain(testing_support::Process::Stream::Out); }
  std::string Stderr() { return process_.Drain(testing_support::Process::Stream::Err); }
  // Waits until the plugin has logged `text` on standard error.
  bool WaitForLog(const std::string& text) {
    return process_.WaitForText(testing_support::Process::Stream::Err, text);
  }
  // Standard error as read so far.
  const std::string& Log() const { return process_.Text(testing_support::Process::Stream::Err); }

  // The exit status; -1 when it did not exit normally or was killed after
  // `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::hours(24)) {
    // By the shell convention a child killed by signal 9 shows as 137, which becomes -1 here. An
    // exit code of 128 or more is folded into -1 as well, so tests can only tell apart codes below
    // 128.
    int status = process_.Wait(timeout);
    return status >= 128 ? -1 : status;
  }
  void Signal(int sig) { process_.Signal(sig); }

 private:
  testing_support::Process process_;
};

// Runs the plugin with no cookie, wrong cookies, and a good cookie but no shared version. Each
// time it must exit with 1, explain itself on standard error and print nothing on standard output,
// where a host would look for the handshake line.
TEST(Handshake, RefusesToRunWithoutTheHost) {
  const std::string notice =
      "This binary is a plugin. It is meant to be started by its host (plugin-host or Veldmark), "
      "not run directly.\n";
  // The third case drops the cookie's first character and appends a "0", so the length is right
  // and only a comparison of the whole value rejects it.
  struct Case {
    std::vector<std::string> env;
    std::string stderrText;
  } cases[] = {
      {{}, notice},
      {{kCookieVar + "0000"}, notice},
      {{kCookieVar + std::string(plugin::kMagicCookie).substr(1) + "0"}, notice},
      {{kGoodCookie, kVersionsVar + "2,3"},
       "no common protocol version: host offers 2,3, plugin speaks 4,5\n"},
  };
  for (auto& c : cases) {
    Child child(c.env);
    EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 1);  // a plugin that serves is killed
    EXPECT_EQ(child.Stderr(), c.stderrText);
    EXPECT_EQ(child.Stdout(), "");
  }
}

// Starts the plugin with the good cookie, reads its handshake line and prepares a stub for the
// announced socket. If the line does not match, `version` stays 0, `socket` empty and `stub` null;
// `line` keeps the text for the failure message.
struct Served {
  explicit Served(const std::vector<std::string>& extraEnv,
                  const std::vector<std::string>& argv = {TEST_PROVIDER})
      : child(withCookie(extraEnv), argv) {
    line = child.ReadLine();
    std::smatch m;
    // The whole line has to match, with nothing before or after. "5|unix|/tmp/x/plugin.sock|grpc"
    // plus newline gives version 5 and socket /tmp/x/plugin.sock.
    if (std::regex_match(line, m, std::regex(R"(([45])\|unix\|(/[^|]+/plugin\.sock)\|grpc\n)"))) {
      version = std::stoi(m[1]);
      socket = m[2];
      // The channel connects at its first call, so a test that only signals the child never opens
      // the socket.
      auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
      stub = pb::Provider::NewStub(channel);
    }
  }
  static std::vector<std::string> withCookie(std::vector<std::string> env) {
    env.push_back(kGoodCookie);
    return env;
  }
  // Checks only that the call was answered; callers then use child.Wait() to see the process end.
  void Stop() {
    grpc::ClientContext ctx;
    pb::StopResponse resp;
    EXPECT_TRUE(stub->Stop(&ctx, pb::StopRequest(), &resp).ok());
  }

  Child child;
  std::string line;
  int version = 0;
  std::string socket;
  std::unique_ptr<pb::Provider::Stub> stub;
};

// The plugin speaks 4 and 5. An offer of "3,4" leaves 4 as the only match, the blank in "5, 4"
// must not hide the 4 or the 5, and with no offer at all the answer is 4, not the plugin's
// highest.
TEST(Handshake, AgreesTheHighestCommonVersion) {
  struct Case {
    std::vector<std::string> env;
    int want;
  } cases[] = {
      {{kVersionsVar + "4,5"}, 5},
      {{kVersionsVar + "5, 4"}, 5},
      {{kVersionsVar + "3,4"}, 4},
      {{kVersionsVar + "4"}, 4},
      {{}, 4},
  };
  for (auto& c : cases) {
    Served s(c.env);
    EXPECT_EQ(s.version, c.want) << s.line;
    s.child.Signal(SIGTERM);
    // A status of 0 shows that the plugin handled SIGTERM and exited by itself; dying of the
    // signal would give -1.
    EXPECT_EQ(s.child.Wait(), 0);
  }
}

TEST(Handshake, SocketLivesInAPrivateDirectoryRemovedAtExit) {
  TempDir tmp;
  // Both ways of ending, the Stop call and SIGTERM, have to clean up. Each round starts a new
  // plugin in the same TMPDIR.
  for (bool bySignal : {false, true}) {
    Served s({"TMPDIR=" + tmp.path, kVersionsVar + "4,5"});
    ASSERT_FALSE(s.socket.empty()) << s.line;
    fs::path dir = fs::path(s.socket).parent_path();
    EXPECT_EQ(dir.parent_path(), fs::path(tmp.path));
    // The word `struct` is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Only the owner may enter the directory, which keeps other users from the socket whatever the
    // mode of the socket itself.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(s.socket));
    if (bySignal) {
      s.child.Signal(SIGTERM);
    } else {
      s.Stop();  // the host may keep its connection open until the plugin exits
    }
    // The directory is removed on the way out, so its absence can only be checked once the process
    // has ended.
    EXPECT_EQ(s.child.Wait(), 0);
    EXPECT_EQ(s.child.Stdout(), "");  // nothing after the handshake line
    EXPECT_FALSE(fs::exists(dir));
  }
}

// Values in the form of the agreed version.
void put(int version, pb::AttributeValues* out, const std::string& name, plugin::Value v) {
  // Version 4 carries every value as text in the flat map, version 5 keeps its type: a sleep_ms of
  // 500 goes out as "500" or as int_value 500. Callers wrap literals in std::string, since under
  // older library rules a char pointer turns into a bool in a variant.
  if (version == 4) {
    std::string text;
    if (auto* s = std::get_if<std::string>(&v)) text = *s;
    if (auto* i = std::get_if<int64_t>(&v)) text = std::to_string(*i);
    if (auto* b = std::get_if<bool>(&v)) text = *b ? "true" : "false";
    (*out->mutable_flat())[name] = text;
  } else {
    pb::Value& t = (*out->mutable_typed())[name];
    if (auto* s = std::get_if<std::string>(&v)) t.set_string_value(*s);
    if (auto* i = std::get_if<int64_t>(&v)) t.set_int_value(*i);
    if (auto* b = std::get_if<bool>(&v)) t.set_bool_value(*b);
  }
}

nlohmann::json loadStore(const std::string& path) {
  std::ifstream in(path);
  // With exceptions off, a missing or broken file gives a discarded value instead of a throw.
  return nlohmann::json::parse(in, nullptr, false);
}

class OverGrpc : public ::testing::TestWithParam<int> {
 protected:
  // Offers the test's version alone, so the handshake can agree on nothing else. `argv` lets a
  // derived fixture start the plugin in another way.
  explicit OverGrpc(const std::vector<std::string>& argv = {TEST_PROVIDER})
      : store_(tmp_.path + "/store.json"),
        s_({kVersionsVar + std::to_string(GetParam()), "TEST_RETRIES=9"}, argv) {}

  // Returns the provider's own errors, which travel inside the response; the call itself is
  // expected to succeed even when configuring is refused.
  std::vector<std::string> configure() {
    pb::ConfigureProviderRequest req;
    put(GetParam(), req.mutable_config(), "endpoint", std::string("https://e"));
    put(GetParam(), req.mutable_config(), "store_path", store_);
    pb::ConfigureProviderResponse resp;
    grpc::ClientContext ctx;
    EXPECT_TRUE(s_.stub->ConfigureProvider(&ctx, req, &resp).ok());
    return {resp.errors().begin(), resp.errors().end()};
  }

  // Plans and then applies the planned values, as a host does. The error in the response is left
  // to the caller. Several threads may run this at once, because requests and contexts are local
  // and a gRPC stub can be shared.
  pb::ApplyResourceChangeResponse create(const std::string& name, int64_t sleepMs = 0) {
    pb::PlanResourceChangeRequest planReq;
    planReq.set_type_name("test_object");
    put(GetParam(), planReq.mutable_config(), "name", name);
    if (sleepMs) put(GetParam(), planReq.mutable_config(), "sleep_ms", sleepMs);
    pb::PlanResourceChangeResponse plan;
    // A ClientContext serves one call only, hence a second one for the apply.
    grpc::ClientContext planCtx;
    EXPECT_TRUE(s_.stub->PlanResourceChange(&planCtx, planReq, &plan).ok());
    EXPECT_EQ(plan.action(), pb::CREATE);
    pb::ApplyResourceChangeRequest req;
    req.set_type_name("test_object");
    req.set_action(plan.action());
    *req.mutable_planned() = plan.planned();
    pb::ApplyResourceChangeResponse resp;
    grpc::ClientContext ctx;
    EXPECT_TRUE(s_.stub->ApplyResourceChange(&ctx, req, &resp).ok());
    return resp;
  }

  // The order of these members matters: store_ is built from tmp_, s_ starts the plugin last, and
  // destruction in reverse lets go of the plugin before its directory is removed.
  TempDir tmp_;
  std::string store_;
  Served s_;
};

INSTANTIATE_TEST_SUITE_P(Versions, OverGrpc, ::testing::Values(4, 5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST_P(OverGrpc, SchemaConfigureCreateAndRead) {
  ASSERT_EQ(s_.version, GetParam()) << s_.line;
  pb::GetSchemaResponse schema;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(s_.stub->GetSchema(&ctx, pb::GetSchemaRequest(), &schema).ok());
  }
  EXPECT_EQ(schema.protocol_version(), GetParam());
  EXPECT_EQ(schema.provider().attributes(0).name(), "endpoint");
  EXPECT_EQ(schema.resources().count("test_object"), 1u);

  EXPECT_THAT(configure(), ElementsAre());
  // The second attempt is refused before it reaches the provider's callback, which is why
  // configure_calls in the store is still 1 further down.
  EXPECT_THAT(configure(), ElementsAre("provider already configured"));

  auto created = create("alpha");
  EXPECT_EQ(created.error(), "");
  EXPECT_EQ(created.new_state().id(), "test_object-1");
  const auto& attrs = created.new_state().attributes();
  // Only the map of the agreed version may be filled. The size of 10 was never sent; it is the
  // schema's default.
  if (GetParam() == 4) {
    EXPECT_EQ(attrs.flat().at("serial"), "serial-1");
    EXPECT_EQ(attrs.flat().at("size"), "10");
    EXPECT_TRUE(attrs.typed().empty());
  } else {
    EXPECT_EQ(attrs.typed().at("serial").string_value(), "serial-1");
    EXPECT_EQ(attrs.typed().at("size").int_value(), 10);
    EXPECT_TRUE(attrs.flat().empty());
  }

  nlohmann::json store = loadStore(store_);
  EXPECT_EQ(store["configure_calls"], 1);
  EXPECT_EQ(store["config"]["retries"], 9);  // from TEST_RETRIES
  EXPECT_EQ(store["objects"]["test_object-1"]["name"], "alpha");

  // Gone from the store: a read reports an empty id.
  store["objects"] = nlohmann::json::object();
  // The temporary stream closes at the end of this statement, so the plugin reads the complete
  // file in the next call.
  std::ofstream(store_) << store.dump();
  pb::ReadResourceRequest readReq;
  readReq.set_type_name("test_object");
  *readReq.mutable_current() = created.new_state();
  pb::ReadResourceResponse read;
  grpc::ClientContext ctx;
  ASSERT_TRUE(s_.stub->ReadResource(&ctx, readReq, &read).ok());
  EXPECT_EQ(read.error(), "");
  EXPECT_EQ(read.new_state().id(), "");

  s_.Stop();
  EXPECT_EQ(s_.child.Wait(), 0);
}

TEST_P(OverGrpc, ResourceCallsRunInParallel) {
  ASSERT_THAT(configure(), ElementsAre());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while the threads start.
    threads.emplace_back(
        [this, i] { EXPECT_EQ(create("p" + std::to_string(i), 500).error(), ""); });
  }
  for (auto& t : threads) t.join();
  nlohmann::json store = loadStore(store_);
  EXPECT_EQ(store["objects"].size(), 4u);
  // Asks only for some overlap among four creates of 500 ms each; the next test demands the full
  // number.
  EXPECT_GE(store["max_parallel"].get<int>(), 2);
  s_.Stop();
  EXPECT_EQ(s_.child.Wait(), 0);
}

// More calls that wait than gRPC has handler threads (at most 16): each must
// still run at once, or the host's parallelism is capped by the plugin.
TEST_P(OverGrpc, EveryWaitingCallRunsAtOnce) {
  ASSERT_THAT(configure(), ElementsAre());
  constexpr int kCalls = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back(
        [this, i] { EXPECT_EQ(create("w" + std::to_string(i), 600).error(), ""); });
  }
  for (auto& t : threads) t.join();
  // The provider's peak never falls and every create stores it after its sleep, so the last one
  // writes the final figure. It is 20 only if all calls were inside their callbacks together.
  EXPECT_EQ(loadStore(store_)["max_parallel"].get<int>(), kCalls);
  s_.Stop();
  EXPECT_EQ(s_.child.Wait(), 0);
}

// A call that waits for the appliance must not hold up the others, and
// Stop lets it finish and answer before the plugin exits.
TEST_P(OverGrpc, QuickCallsAndStopDoNotWaitForASlowApply) {
  ASSERT_THAT(configure(), ElementsAre());
  std::atomic<bool> applied{false};
  std::thread slow([&] {
    EXPECT_EQ(create("slow", 1500).error(), "");
    applied = true;
  });
  // Without this wait the quick calls could be answered before the slow create has even arrived,
  // and the test would prove nothing.
  ASSERT_TRUE(s_.child.WaitForLog("sleeps 1500 ms"));  // the create is in its callback

  pb::GetSchemaResponse schema;
  grpc::ClientContext schemaCtx;
  EXPECT_TRUE(s_.stub->GetSchema(&schemaCtx, pb::GetSchemaRequest(), &schema).ok());
  pb::PlanResourceChangeRequest planReq;
  planReq.set_type_name("test_object");
  put(GetParam(), planReq.mutable_config(), "name", std::string("quick"));
  pb::PlanResourceChangeResponse plan;
  grpc::ClientContext planCtx;
  EXPECT_TRUE(s_.stub->PlanResourceChange(&planCtx, planReq, &plan).ok());
  EXPECT_EQ(plan.action(), pb::CREATE);
  EXPECT_FALSE(applied);

  s_.Stop();
  // Stop has answered while the create still sleeps; the thread then checks that the create ended
  // without an error.
  EXPECT_FALSE(applied);
  slow.join();
  EXPECT_EQ(s_.child.Wait(), 0);
  EXPECT_EQ(loadStore(store_)["objects"].size(), 1u);
}

TEST_P(OverGrpc, StopCancelsWhatOutlastsTheGraceTime) {
  ASSERT_THAT(configure(), ElementsAre());
  // Written by the thread and read only after join, so it needs no lock.
  std::string error;
  std::thread endless([&] { error = create("endless", 120000).error(); });
  ASSERT_TRUE(s_.child.WaitForLog("sleeps 120000 ms"));  // the create is in its callback
  s_.Stop();
  endless.join();
  EXPECT_EQ(s_.child.Wait(), 0);
  EXPECT_EQ(error, "cancelled");
  // A cancelled create returns before it touches the store, so no object may be left behind.
  EXPECT_EQ(loadStore(store_)["objects"].size(), 0u);
}

// A shell stands in for the host: it starts the plugin, writes its pid to
// standard error and then dies without a word (SIGKILL: no Stop, no signal
// for the plugin, no parent-death signal).
class WithoutItsHost : public OverGrpc {
 protected:
  // The argument after the script becomes $0, here the plugin's path. The plugin runs in the
  // background but inherits both pipes, so its handshake and log still arrive, while signals sent
  // through s_.child reach the shell only.
  WithoutItsHost()
      : OverGrpc({"/bin/sh", "-c", "\"$0\" & echo \"plugin pid $!\" >&2; wait", TEST_PROVIDER}) {}
};

INSTANTIATE_TEST_SUITE_P(Versions, WithoutItsHost, ::testing::Values(5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST_P(WithoutItsHost, PluginCancelsItsCallsAndEnds) {
  ASSERT_TRUE(s_.child.WaitForLog("plugin pid "));
  std::smatch m;
  // A named copy, because the match results point into the string that was searched.
  const std::string log = s_.child.Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(plugin pid (\d+)\n)"))) << log;
  const pid_t plugin = std::stoi(m[1]);
  // The plugin is a grandchild, so it cannot be waited for in the usual way. A pidfd stays tied to
  // this one process even if its number is used again, and is opened while the plugin is still
  // running.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, plugin, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_THAT(configure(), ElementsAre());
  std::string error;
  std::thread endless([&] { error = create("endless", 120000).error(); });
  EXPECT_TRUE(s_.child.WaitForLog("sleeps 120000 ms"));

  s_.child.Signal(SIGKILL);
  // A pidfd becomes readable when its process ends; poll gives it 30 seconds.
  pollfd ended = {pidfd, POLLIN, 0};
  const bool gone = poll(&ended, 1, 30000) == 1;
  // Ends a plugin that is still there, so that the open create fails and the join below can
  // return.
  if (!gone) kill(plugin, SIGKILL);
  endless.join();
  close(pidfd);
  EXPECT_TRUE(gone) << "the plugin outlived its host";
  // The text comes from the plugin's answer, so it replied to the open call before it ended.
  EXPECT_EQ(error, "cancelled");
  EXPECT_EQ(loadStore(store_)["objects"].size(), 0u);
}

}  // namespace
