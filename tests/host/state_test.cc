#include "host/cli/output_command.h"
#include "host/cli/state_commands.h"
#include "host/fault_file_env.h"
#include "host/plan/plan_file.h"
#include "host/session/plugin_client.h"
#include "host/state/state_store.h"
#include "support/status_macros.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Creates no temporary file while `blocked`, as a full or read-only folder
// would.
class NoTempFiles : public FileEnvWrapper {
 public:
  NoTempFiles() : FileEnvWrapper(FileEnv::Default()) {}
  std::atomic<bool> blocked{true};  // set by the test, read by a store's writer
  absl::StatusOr<std::unique_ptr<WritableFile>> Create(const std::string& path) override {
    if (blocked) return absl::InternalError("cannot create " + path + ": No space left on device");
    return FileEnvWrapper::Create(path);
  }
};

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/host-state-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/veldmark.state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static StateResource resource(const std::string& name, int size) {
    StateResource r;
    r.type = "test_object";
    r.name = name;
    r.id = "id-" + name;
    r.attributes = {{"name", name}, {"size", size}, {"enabled", true}, {"secret", "pw"}};
    r.dependencies = {"test_object.base"};
    r.sensitive = {"secret"};
    return r;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::string path_;
};

TEST_F(StateFileTest, RoundTripsThroughTheFile) {
  State st;
  st.serial = 7;
  st.protocol = 4;
  for (auto& r : {resource("a", 1), resource("b", 2)}) st.resources[r.address()] = r;
  ASSERT_OK(WriteFileAtomic(path_, SerializeState(st)));
  ASSERT_OK_AND_ASSIGN(auto back, LoadState(path_));
  EXPECT_EQ(back.serial, 7);
  EXPECT_EQ(back.protocol, 4);
  ASSERT_EQ(back.resources.size(), 2u);
  const StateResource& b = back.resources.at("test_object.b");
  EXPECT_EQ(b.id, "id-b");
  EXPECT_EQ(b.attributes["size"], 2);
  EXPECT_EQ(b.attributes["enabled"], true);
  EXPECT_EQ(b.dependencies, std::vector<std::string>{"test_object.base"});
  EXPECT_EQ(b.sensitive, std::vector<std::string>{"secret"});
  struct stat sb;
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);  // it holds sensitive values
}

// The mark is one added member: entries without it are written as before,
// and readers that know no such member still find every other one.
TEST_F(StateFileTest, TaintIsAnAddedMemberOnlyWhenSet) {
  StateResource r = resource("a", 1);
  const std::string plain = SerializeResource(r);
  EXPECT_EQ(plain.find("tainted"), std::string::npos) << plain;
  r.tainted = true;
  const std::string marked = SerializeResource(r);
  EXPECT_EQ(marked, plain.substr(0, plain.size() - 1) + ",\"tainted\":true}");
  auto stOr = ParseState("{\"version\":1,\"resources\":[" + marked + "]}");
  ASSERT_TRUE(stOr.ok()) << stOr.status().message();
  auto& st = *stOr;
  EXPECT_TRUE(st.resources.at("test_object.a").tainted);
  absl::Status berr = ParseState(
                          "{\"version\":1,\"resources\":[{\"type\":\"t\",\"name\":\"n\",\"id\":"
                          "\"i\",\"tainted\":1}]}")
                          .status();
  EXPECT_FALSE(berr.ok());
}

TEST_F(StateFileTest, MissingFileIsEmptyAndInvalidOnesAreErrors) {
  ASSERT_OK_AND_ASSIGN(auto empty, LoadState(path_));
  EXPECT_TRUE(empty.resources.empty());

  // Entries are read as the file is parsed: the file's own checks still come
  // first, and the first invalid entry is the one named.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "not a valid JSON object"},
      {"{\"version\": 1, \"resources\": [", "not a valid JSON object"},  // cut short by a crash
      {"{\"version\": 2, \"resources\": [7]}", "unsupported state version"},
      {"{\"version\": 1, \"resources\": {\"a\": {}}}", "resources is not a list"},
      {"{\"version\": 1, \"resources\": [{\"type\": \"t\", \"name\": \"n\"}]}",
       "a resource lacks its type, name or id"},
      {"{\"version\": 1, \"resources\": [{\"type\": \"t\", \"name\": \"n\", \"id\": \"i\","
       " \"attributes\": {\"x\": 1.5}}]}",
       "t.n: attribute \"x\" has an invalid value"},
      {"{\"version\": 1, \"resources\": [{\"type\": \"t\", \"name\": \"n\", \"id\": \"i\"},"
       " {\"type\": \"t\", \"name\": \"n\", \"id\": \"j\"}, 7]}",
       "t.n: listed twice"},
      {"{\"version\": 1, \"resources\": [[], {\"type\": \"t\"}]}", "a resource is not an object"},
  };
  for (const auto& [text, error] : bad) {
    std::ofstream(path_) << text;
    absl::Status lerr = LoadState(path_).status();
    EXPECT_THAT(lerr.message(), HasSubstr(error)) << text;
  }
}

TEST_F(StateFileTest, AFailedOrPartialWriteNeverReplacesTheState) {
  State st;
  st.resources["test_object.a"] = resource("a", 1);
  ASSERT_OK(WriteFileAtomic(path_, SerializeState(st)));
  const std::string before = read(path_);

  // A crash mid-write leaves a partial temporary file beside the state.
  std::ofstream(path_ + ".tmp.a1B2c3") << "{\"version\": 1, \"resour";
  auto loadedOr = LoadState(path_);
  ASSERT_TRUE(loadedOr.ok()) << loadedOr.status();
  EXPECT_EQ(loadedOr->resources.size(), 1u);

  // A write that cannot complete leaves the old file as it was.
  NoTempFiles blocked;
  EXPECT_FALSE(WriteFileAtomic(path_, "{}", &blocked).ok());
  EXPECT_EQ(read(path_), before);

  // The next good write takes a name of its own and leaves none behind.
  st.resources["test_object.b"] = resource("b", 2);
  ASSERT_OK(WriteFileAtomic(path_, SerializeState(st)));
  ASSERT_OK_AND_ASSIGN(auto after, LoadState(path_));
  EXPECT_EQ(after.resources.size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"veldmark.state.json", "veldmark.state.json.tmp.a1B2c3"}));
}

// Runs f in a child process as the user nobody (the test runs as root).
void asNobody(const std::function<void()>& f) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    f();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

uid_t ownerOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST_F(StateFileTest, FilesAnotherUserPlantedAreNeverWrittenThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files as another user";
  // A folder the team shares: anyone may add files.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "victim";
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);

  // What the old temporary name was: a file of another user, readable to all.
  const std::string planted = path_ + ".tmp";
  asNobody([&] {
    int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || fchmod(fd, 0644) != 0) _exit(1);
    close(fd);
  });
  ASSERT_TRUE(WriteFileAtomic(path_, "{\"password\": \"pw\"}").ok());
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ownerOf(planted), 65534u);
  EXPECT_EQ(read(planted), "");

  // The files kept open for writing: another user's file or link is
  // refused; the user's own journal is made private.
  using Open = std::function<absl::Status(const std::string&)>;
  const Open journal = [](const std::string& p) {
    return FileEnv::Default()->OpenAppend(p, nullptr).status();
  };
  const Open lock = [](const std::string& p) {
    return StateLock::Acquire(p.substr(0, p.size() - 5)).status();  // p is STATE.lock
  };
  const Open log = [](const std::string& p) { return LogFile::Open(p).status(); };
  enum Kind { kOthersFile, kOthersLink, kOwnReadable, kOwnPrivate };
  struct File {
    std::string what;
    Open open;
    std::string path;
    bool holdsSecrets;
  };
  for (const File& f : {File{"journal", journal, JournalPath(path_), true},
                        File{"lock", lock, path_ + ".lock", false},
                        File{"log", log, dir_ + "/veldmark.log", false}}) {
    for (Kind kind : {kOthersFile, kOthersLink, kOwnReadable, kOwnPrivate}) {
      SCOPED_TRACE(f.what + " kind " + std::to_string(kind));
      fs::remove(f.path);
      if (kind == kOthersFile || kind == kOthersLink) {
        asNobody([&] {
          if (kind == kOthersLink) {
            if (symlink(victim.c_str(), f.path.c_str()) != 0) _exit(1);
            return;
          }
          int fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
          if (fd < 0 || fchmod(fd, 0644) != 0) _exit(1);
          close(fd);
        });
      } else {
        std::ofstream(f.path) << "";
        ASSERT_EQ(chmod(f.path.c_str(), kind == kOwnReadable ? 0644 : 0600), 0);
      }
      const bool refused = kind == kOthersFile || kind == kOthersLink;
      const absl::Status opened = f.open(f.path);
      if (f.holdsSecrets && !refused) {
        EXPECT_EQ(fs::status(f.path).permissions(), fs::perms(0600));
      }
      if (refused) {
        // Not the code of a lock another run holds: --lock-timeout does not wait for it.
        EXPECT_EQ(opened.code(), absl::StatusCode::kPermissionDenied) << opened;
        EXPECT_THAT(opened.message(), HasSubstr(f.path)) << opened;
      } else {
        EXPECT_TRUE(opened.ok()) << opened;
      }
      EXPECT_EQ(read(victim), "victim");
    }
  }
}

TEST_F(StateFileTest, PlanOutIsRefusedForEveryFileTheRunKeepsHoweverItIsSpelt) {
  // STATE, its journal and the configuration exist; the backup and the log
  // do not yet. sub/up leads back to the folder.
  ASSERT_TRUE(WriteFileAtomic(path_, "{}").ok());
  ASSERT_TRUE(WriteFileAtomic(JournalPath(path_), "").ok());
  const std::string config = dir_ + "/config.json", log = dir_ + "/veldmark.log";
  ASSERT_TRUE(WriteFileAtomic(config, "{}").ok());
  fs::create_directory(dir_ + "/sub");
  fs::create_directory_symlink("..", dir_ + "/sub/up");
  fs::create_symlink("veldmark.state.json.journal", dir_ + "/to-journal");
  fs::create_symlink("config.json", dir_ + "/to-config");
  const std::pair<std::string, std::string> cases[] = {
      {"/veldmark.state.json", "the state"},
      {"/./veldmark.state.json", "the state"},
      {"/to-journal", "the state's journal"},
      {"/sub/up/veldmark.state.json", "the state"},
      {"/sub/up/veldmark.state.json.journal", "the state's journal"},
      {"/sub/../veldmark.state.json.lock", "the state's lock"},
      {"/sub/up/veldmark.state.json.backup", "the state's backup"},
      {"/sub/up/veldmark.log", "the log"},
      {"/sub/up/to-config", "the configuration"},
      {"/sub/up/plan.bin", ""},
      {"/sub/veldmark.state.json", ""},
      {"/veldmark.state.json.tmp", ""},
  };
  for (const auto& [out, what] : cases) {
    SCOPED_TRACE(out);
    const absl::Status checked = CheckPlanOut(dir_ + out, path_, config, log);
    if (what.empty()) {
      EXPECT_TRUE(checked.ok()) << checked;
    } else {
      EXPECT_EQ(checked.message(), "--out " + dir_ + out + " is " + what +
                                       ", which the plan would overwrite; save it elsewhere");
    }
  }
}

TEST_F(StateFileTest, StoreWritesEveryChangeFromManyThreads) {
  State initial;
  initial.resources["test_object.old"] = resource("old", 0);
  {
    StateStore store(path_, initial);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < 250; ++i) store.Put(resource(std::to_string(t * 1000 + i), i));
      });
    }
    for (auto& th : threads) th.join();
    store.Remove("test_object.old");
    ASSERT_OK(store.Flush());
    auto stOr = LoadState(path_);
    ASSERT_TRUE(stOr.ok()) << stOr.status();
    auto& st = *stOr;
    EXPECT_EQ(st.resources.size(), 2000u);
    EXPECT_FALSE(st.resources.count("test_object.old"));
    EXPECT_EQ(st.resources.at("test_object.7249").attributes["size"], 249);
    store.Put(resource("last", 1));
  }
  // The destructor flushes what is still pending.
  auto stOr = LoadState(path_);
  ASSERT_TRUE(stOr.ok()) << stOr.status();
  auto& st = *stOr;
  EXPECT_EQ(st.resources.size(), 2001u);
}

TEST_F(StateFileTest, LoadReplaysTheJournalAndIgnoresOnlyATornLastLine) {
  State st;
  st.protocol = 4;
  for (auto& r : {resource("a", 1), resource("b", 2)}) st.resources[r.address()] = r;
  ASSERT_OK(WriteFileAtomic(path_, SerializeState(st)));
  const std::string changes =
      "{\"put\":" + SerializeResource(resource("c", 3)) +
      "}\n{\"remove\":\"test_object.a\"}\n{\"put\":" + SerializeResource(resource("b", 20)) +
      "}\n{\"protocol\":5}\n";
  // Whatever follows the changes was cut short by a crash.
  const std::vector<std::string> tails = {
      "",   "{\"put\":{\"ty",    "{\"remove\":\"test_object.b\"}", "{\"put\":{\"ty\n",
      "\n", std::string(5, '\0')};
  for (const std::string& tail : tails) {
    std::ofstream(JournalPath(path_), std::ios::binary) << changes << tail;
    ASSERT_OK_AND_ASSIGN(auto loaded, LoadState(path_));
    EXPECT_EQ(loaded.protocol, 5);
    ASSERT_EQ(loaded.resources.size(), 2u) << tail;
    EXPECT_EQ(loaded.resources.at("test_object.b").attributes["size"], 20);
    EXPECT_EQ(loaded.resources.at("test_object.c").id, "id-c");
  }
  // A crash between writing a new state file and emptying the journal
  // leaves a journal whose changes the state already holds.
  {
    ASSERT_OK_AND_ASSIGN(auto folded, LoadState(path_));
    ASSERT_OK(WriteFileAtomic(path_, SerializeState(folded)));
    ASSERT_OK_AND_ASSIGN(auto again, LoadState(path_));
    EXPECT_EQ(SerializeState(again), SerializeState(folded));
  }
  // The journal alone, without a state file, is a state too.
  fs::remove(path_);
  ASSERT_OK_AND_ASSIGN(auto alone, LoadState(path_));
  EXPECT_EQ(alone.resources.size(), 2u);

  const std::string jpath = JournalPath(path_);
  struct Case {
    std::string journal, error;
  };
  const Case bad[] = {
      {"{\"put\":{\"ty\n" + changes, "state journal " + jpath + " line 1 is not valid: not JSON"},
      {changes + "{\"protocol\":5}\nnot json\n{\"protocol\":4}\n",
       "state journal " + jpath + " line 6 is not valid: not JSON"},
      // Complete lines that parse but do not hold a change are never torn.
      {changes + "{\"rename\":\"x\"}\n",
       "state journal " + jpath + " line 5 is not valid: unknown journal entry \"rename\""},
      {"{\"put\":{\"type\":\"t\",\"name\":\"n\"}}\n",
       "state journal " + jpath + " line 1 is not valid: a resource lacks its type, name or id"},
  };
  for (const Case& c : bad) {
    std::ofstream(jpath, std::ios::binary) << c.journal;
    absl::Status err = LoadState(path_).status();
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST_F(StateFileTest, StoreReportsAChangeOnlyOnceItIsOnDiskAndNeverMakesTheCallerWait) {
  StateStore store(path_, State{});
  std::promise<void> putReturned;
  std::shared_future<void> returned = putReturned.get_future().share();
  std::promise<std::pair<bool, bool>> seen;  // {Put had returned, the change loaded}
  store.Put(resource("a", 1), [&] {
    bool waited = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto st = LoadState(path_);
    seen.set_value({waited, st.ok() && st->resources.count("test_object.a") == 1});
  });
  putReturned.set_value();
  auto [putReturnedFirst, onDisk] = seen.get_future().get();
  EXPECT_TRUE(putReturnedFirst);
  EXPECT_TRUE(onDisk);
  // Removals too, and the callbacks come in the order of the changes.
  std::vector<std::string> order;
  store.Remove("test_object.a", [&] {
    auto st = LoadState(path_);
    order.push_back(st.ok() && !st->resources.count("test_object.a") ? "removed" : "still there");
  });
  store.Put(resource("b", 1), [&] { order.push_back("b"); });
  // WhenWritten waits for what was changed before it, after its callbacks,
  // without making the caller wait.
  std::promise<void> settled;
  store.WhenWritten([&] {
    order.push_back("settled");
    settled.set_value();
  });
  ASSERT_EQ(settled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"removed", "b", "settled"}));
  store.Sync();
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  store.WhenWritten([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, caller);  // nothing outstanding: at once
  struct stat sb;
  ASSERT_EQ(stat(JournalPath(path_).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);  // it holds sensitive values
}

TEST_F(StateFileTest, StoreFoldsTheJournalIntoTheStateAndKeepsItSmall) {
  const std::string jpath = JournalPath(path_);
  // A crashed run left a journal that ends in a torn line: the next run
  // must not append behind it.
  std::ofstream(jpath, std::ios::binary)
      << "{\"put\":" << SerializeResource(resource("old", 0)) << "}\n{\"put\":{\"ty";
  ASSERT_OK_AND_ASSIGN(auto initial, LoadState(path_));
  StateStore store(path_, initial);
  store.Put(resource("first", 1));
  store.Sync();
  auto firstOr = LoadState(path_);
  ASSERT_TRUE(firstOr.ok()) << firstOr.status().message();
  auto& first = *firstOr;
  EXPECT_EQ(first.resources.size(), 2u);
  size_t largest = 0;  // journal size over twice the snapshot's (or the floor), after each write
  for (int i = 0; i < 2000; ++i) {
    store.Put(resource(std::to_string(i), i), [&] {
      size_t bound = std::max<size_t>(fs::exists(path_) ? 2 * fs::file_size(path_) : 0, 64 * 1024);
      largest = std::max(largest, fs::file_size(jpath) * 1000 / bound);
    });
  }
  store.Sync();
  EXPECT_LE(largest, 1000u) << "the journal outgrew twice the state file";
  ASSERT_OK_AND_ASSIGN(auto mid, LoadState(path_));
  EXPECT_EQ(mid.resources.size(), 2002u);
  ASSERT_OK(store.Flush());
  EXPECT_EQ(fs::file_size(jpath), 0u);
  auto stOr = ParseState(read(path_));  // the state file alone holds everything
  ASSERT_TRUE(stOr.ok()) << stOr.status().message();
  auto& st = *stOr;
  EXPECT_EQ(st.resources.size(), 2002u);
  EXPECT_EQ(st.resources.at("test_object.1999").attributes["size"], 1999);
}

TEST_F(StateFileTest, StoreReportsWriteErrors) {
  // A folder that takes no new file (for the state's temporary one) or a
  // directory in the way of the journal makes writes fail.
  // A change is reported only once a write holds it: at
  // once when the journal takes it (only the fold failed) or when the fold
  // replaced STATE (only the journal failed), else when a later write
  // succeeds. Flush fails either way.
  // When every change is on disk and only the fold failed, Flush says so by
  // its code (the run then ends with a warning, not a failure).
  struct Case {
    bool tempBlocked;
    bool journalBlocked;
    bool reportedAtOnce;
    absl::StatusCode code;
  };
  // The writer may take the change before the Flush asks for the fold
  // (syncFirst) or with it: the outcome is the same.
  for (const Case& c : std::vector<Case>{{true, false, true, absl::StatusCode::kUnavailable},
                                         {false, true, true, absl::StatusCode::kUnavailable},
                                         {true, true, false, absl::StatusCode::kInternal}})
    for (const bool syncFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << "temp " << c.tempBlocked << " journal " << c.journalBlocked
                                      << " sync first " << syncFirst);
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      if (c.journalBlocked) fs::create_directory(JournalPath(path_));
      NoTempFiles env;
      env.blocked = c.tempBlocked;
      StateStore store(path_, State{}, &env);
      std::vector<std::string> reported;
      store.Put(resource("a", 1), [&] { reported.push_back("a"); });
      // A failed write settles too: whoever waits on it is not kept waiting.
      std::promise<void> settled;
      store.WhenWritten([&] { settled.set_value(); });
      if (syncFirst) store.Sync();
      EXPECT_EQ(store.Flush().code(), c.code);
      EXPECT_EQ(settled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_TRUE(store.WriteFailed());
      EXPECT_EQ(reported,
                c.reportedAtOnce ? std::vector<std::string>{"a"} : std::vector<std::string>{});
      EXPECT_EQ(store.Unrecorded(), c.reportedAtOnce ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"test_object.a"});
      env.blocked = false;
      fs::remove_all(JournalPath(path_));
      store.Put(resource("b", 1), [&] { reported.push_back("b"); });
      EXPECT_OK(store.Flush());
      EXPECT_EQ(reported, (std::vector<std::string>{"a", "b"}));
      EXPECT_TRUE(store.Unrecorded().empty());
      ASSERT_OK_AND_ASSIGN(auto st, LoadState(path_));
      EXPECT_EQ(st.resources.size(), 2u);
    }
}

// An intent is on disk when Intend returns; a put or a settled line closes
// it; a fold keeps the open ones only; a state from before intents loads.
TEST_F(StateFileTest, IntentsAreOnDiskBeforeTheCreateAndAFoldKeepsOnlyOpenOnes) {
  State before;
  before.resources["test_object.a"] = resource("a", 1);
  const std::string old = SerializeState(before);
  ASSERT_TRUE(WriteFileAtomic(path_, old).ok());
  {
    StateStore store(path_, before);
    for (const char* name : {"b", "c", "d"}) {
      ASSERT_TRUE(store.Intend(resource(name, 2)).ok());
    }
    // Nothing waits for a fold: the intent is in the journal already.
    auto onDisk = LoadState(path_);
    ASSERT_TRUE(onDisk.ok()) << onDisk.status().message();
    ASSERT_EQ(onDisk->intents.size(), 3u);
    EXPECT_EQ(onDisk->intents.at("test_object.b").id, "") << "an intent keeps no id";
    EXPECT_EQ(onDisk->intents.at("test_object.b").attributes["size"], 2);
    store.Put(resource("b", 2));
    store.Settle("test_object.c");
    store.Settle("test_object.x");  // none open: nothing written
    store.Sync();
    auto replayed = LoadState(path_);
    ASSERT_TRUE(replayed.ok());
    EXPECT_EQ(replayed->intents.size(), 1u);
    EXPECT_EQ(replayed->intents.count("test_object.d"), 1u);
    EXPECT_THAT(read(JournalPath(path_)), Not(HasSubstr("test_object.x")));
    ASSERT_TRUE(store.Flush().ok());
  }
  const std::string folded = read(path_);
  EXPECT_THAT(folded, HasSubstr("\"intents\": [\n  {\"type\":\"test_object\",\"name\":\"d\""));
  EXPECT_THAT(folded, Not(HasSubstr("\"name\":\"c\"")));
  auto st = LoadState(path_);
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->intents.size(), 1u);
  EXPECT_EQ(st->resources.size(), 2u);
  // The store starts from the loaded intents, and closing the last one
  // leaves no "intents" member at all: the file is as an older host wrote it.
  {
    StateStore store(path_, *st);
    store.Put(resource("d", 3));
    ASSERT_TRUE(store.Flush().ok());
  }
  EXPECT_THAT(read(path_), Not(HasSubstr("intents")));
  auto closed = LoadState(path_);
  ASSERT_TRUE(closed.ok());
  EXPECT_TRUE(closed->intents.empty());
  EXPECT_EQ(ParseState(old)->intents.size(), 0u);
  EXPECT_EQ(SerializeState(*ParseState(old)), old);

  for (const char* bad :
       {R"({"version":1,"intents":{}})", R"({"version":1,"intents":[{"type":"t"}]})"}) {
    EXPECT_FALSE(ParseState(bad).ok()) << bad;
  }
}

// The create of an intent that cannot be written is not sent.
TEST_F(StateFileTest, AnIntentTheStateCannotHoldIsRefused) {
  fs::create_directory(path_ + ".tmp");
  fs::create_directory(JournalPath(path_));
  StateStore store(path_, State{});
  absl::Status err = store.Intend(resource("a", 1));
  EXPECT_EQ(err.code(), absl::StatusCode::kUnavailable) << err;
  EXPECT_TRUE(store.Intents()->empty());
  // Its create was never sent, so nothing was made that the state misses.
  EXPECT_TRUE(store.Unrecorded().empty());
  EXPECT_FALSE(store.Flush().ok());
  // Once the disk takes writes again, the state names no create never sent.
  fs::remove_all(path_ + ".tmp");
  fs::remove_all(JournalPath(path_));
  store.Put(resource("b", 1));
  ASSERT_TRUE(store.Flush().ok());
  auto st = LoadState(path_);
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_TRUE(st->intents.empty());
  EXPECT_EQ(st->resources.size(), 1u);
}

TEST_F(StateFileTest, NumberedJournalLinesThatTheStateHoldsAreSkipped) {
  // STATE holds changes up to 5; its journal may still hold older lines
  // (a crash after the fold's rename), which must not undo it.
  State st;
  st.seq = 5;
  st.resources["test_object.b"] = resource("b", 2);
  ASSERT_OK(WriteFileAtomic(path_, SerializeState(st)));
  const std::string putC = "\"put\":" + SerializeResource(resource("c", 3));
  struct Case {
    std::string journal;
    std::vector<std::string> addresses;
    int64_t seq;
  };
  const Case cases[] = {
      {"{\"seq\":4,\"remove\":\"test_object.b\"}\n", {"test_object.b"}, 5},
      {"{\"seq\":5,\"remove\":\"test_object.b\"}\n{\"seq\":6," + putC + "}\n",
       {"test_object.b", "test_object.c"},
       6},
      {"{\"seq\":6,\"remove\":\"test_object.b\"}\n", {}, 6},
      // Lines as hosts before numbering wrote them are applied.
      {"{\"remove\":\"test_object.b\"}\n{" + putC + "}\n", {"test_object.c"}, 5},
  };
  for (const Case& c : cases) {
    std::ofstream(JournalPath(path_), std::ios::binary) << c.journal;
    auto loaded = LoadState(path_);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    std::vector<std::string> addresses;
    for (const auto& [addr, r] : loaded->resources) addresses.push_back(addr);
    EXPECT_EQ(addresses, c.addresses) << c.journal;
    EXPECT_EQ(loaded->seq, c.seq) << c.journal;
  }
  std::ofstream(JournalPath(path_), std::ios::binary)
      << "{\"seq\":\"7\",\"remove\":\"test_object.b\"}\n{\"seq\":8}\n";
  EXPECT_EQ(LoadState(path_).status().message(),
            "state journal " + JournalPath(path_) + " line 1 is not valid: seq is not an integer");
}

// One run's changes against the seam: each change is written on its own
// (Sync), so the file operations come in the same order every time. The
// replacement of b has its removal in the journal and its new entry only in
// the fold that follows: replaying the removal over that STATE would lose b.
class StoreSeamTest : public StateFileTest {
 protected:
  void SetUp() override {
    StateFileTest::SetUp();
    State st;
    st.resources["test_object.a"] = resource("a", 1);
    st.resources["test_object.b"] = resource("b", 2);
    initial_ = st;
    expected_.push_back(st);
    auto change = [&](std::function<void(State*)> f) {
      f(&st);
      expected_.push_back(st);
    };
    change([](State* s) { s->resources["test_object.c"] = resource("c", 3); });
    change([](State* s) { s->resources.erase("test_object.b"); });
    change([](State* s) { s->resources["test_object.b"] = resource("b", 20); });
    change([](State* s) { s->resources["test_object.d"] = resource("d", 4); });
    change([](State* s) { s->resources.erase("test_object.c"); });
  }

  void writeInitial() {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_OK(WriteFileAtomic(path_, SerializeState(initial_)));
  }

  // The k-th expected state (the changes before k applied), as comparable text.
  static std::map<std::string, std::string> entries(const State& st) {
    std::map<std::string, std::string> out;
    for (const auto& [addr, r] : st.resources) out[addr] = SerializeResource(r);
    return out;
  }
  // The number of changes st holds, -1 when it is no prefix of them.
  int prefixOf(const State& st) const {
    for (size_t k = expected_.size(); k-- > 0;) {
      if (entries(expected_[k]) == entries(st)) return static_cast<int>(k);
    }
    return -1;
  }

  // Runs the changes on a store over env. Each `done` checks that a power
  // cut at that moment would keep its change; `reported` counts them.
  absl::Status runChanges(FaultFileEnv* env, int* reported, std::vector<std::string>* unrecorded) {
    StateStore store(path_, initial_, env);
    auto done = [this, env, reported](int k) {
      return [this, env, reported, k] {
        env->Note("done " + std::to_string(k));
        absl::StatusOr<State> durable = env->DurableState(path_);
        EXPECT_TRUE(durable.ok()) << durable.status().message();
        if (durable.ok()) {
          EXPECT_GE(prefixOf(*durable), k) << "change " << k << " reported before it is durable\n"
                                           << testing::PrintToString(env->Log());
        }
        *reported = k;
      };
    };
    store.Put(resource("c", 3), done(1));
    store.Sync();
    store.Remove("test_object.b", done(2));
    store.Sync();
    store.Put(resource("b", 20), done(3));
    absl::Status first = store.Flush();
    store.Put(resource("d", 4), done(4));
    store.Sync();
    store.Remove("test_object.c", done(5));
    absl::Status last = store.Flush();
    *unrecorded = store.Unrecorded();
    return first.ok() ? last : first;
  }

  // The file operations of the changes when nothing fails.
  int cleanOperations() {
    writeInitial();
    FaultFileEnv clean;
    int reported = 0;
    std::vector<std::string> unrecorded;
    EXPECT_OK(runChanges(&clean, &reported, &unrecorded));
    return clean.Operations();
  }

  State initial_;
  std::vector<State> expected_;
};

TEST_F(StoreSeamTest, EveryChangeIsReportedOnlyOnceAPowerCutWouldKeepIt) {
  writeInitial();
  FaultFileEnv env;
  int reported = 0;
  std::vector<std::string> unrecorded;
  ASSERT_OK(runChanges(&env, &reported, &unrecorded));
  EXPECT_EQ(reported, 5);
  // The journal's lines are synced before their change is reported, and a
  // fold's STATE is synced, renamed and its directory synced before the
  // journal is emptied. (Whether change 3 reaches the disk through the
  // journal or only through the fold depends on the writer's timing; the
  // checks in `done` hold either way.)
  const std::vector<std::string> firstWrite = {
      "open veldmark.state.json.journal", "append veldmark.state.json.journal",
      "sync veldmark.state.json.journal", "syncdir veldmark.state.json.journal", "done 1"};
  const auto& log = env.Log();
  auto at = std::search(log.begin(), log.end(), firstWrite.begin(), firstWrite.end());
  EXPECT_NE(at, log.end()) << testing::PrintToString(log);
  const std::vector<std::string> fold = {
      "create veldmark.state.json.tmp",  "append veldmark.state.json.tmp",
      "sync veldmark.state.json.tmp",    "rename veldmark.state.json.tmp",
      "syncdir veldmark.state.json",     "ftruncate veldmark.state.json.journal",
      "sync veldmark.state.json.journal"};
  EXPECT_NE(std::search(log.begin(), log.end(), fold.begin(), fold.end()), log.end())
      << testing::PrintToString(log);
  // The state as it was before the run's first write.
  auto backup = LoadState(BackupPath(path_));
  ASSERT_TRUE(backup.ok()) << backup.status().message();
  EXPECT_EQ(entries(*backup), entries(initial_));
}

TEST_F(StoreSeamTest, ABackupThatCannotBeWrittenIsReportedAndNoOlderOnePassesForIt) {
  // The backup's temporary file cannot be made (operation 0); then the
  // older backup's removal works, or fails too (operation 1).
  for (const bool removable : {true, false}) {
    SCOPED_TRACE(removable ? "older backup removed" : "older backup stays");
    writeInitial();
    const std::string backup = BackupPath(path_);
    ASSERT_TRUE(WriteFileAtomic(backup, SerializeState(State{})).ok());  // an older run's
    FaultFileEnv env;
    env.FaultAt(0, FaultFileEnv::Fault::kFail);
    if (!removable) env.FaultAt(1, FaultFileEnv::Fault::kFail);
    {
      StateStore store(path_, initial_, &env);
      store.Put(resource("c", 3));
      ASSERT_TRUE(store.Flush().ok());
      const absl::Status b = store.BackupError();
      EXPECT_THAT(b.message(), HasSubstr("the state's backup " + backup +
                                         " was not written (injected fault at create "));
      EXPECT_THAT(b.message(), HasSubstr(removable ? "; no backup is kept for this run"
                                                   : "it is not the state before this run"));
    }
    EXPECT_EQ(fs::exists(backup), !removable);
    auto st = LoadState(path_);
    ASSERT_TRUE(st.ok()) << st.status();
    EXPECT_EQ(st->resources.size(), 3u);
  }
}

TEST_F(StoreSeamTest, ACrashAtAnyStepLeavesAStateThatLoadsAndKeepsWhatWasReported) {
  const int steps = cleanOperations();
  int reported = 0;
  std::vector<std::string> unrecorded;
  for (int n = 0; n <= steps; ++n) {
    SCOPED_TRACE("crash at operation " + std::to_string(n));
    writeInitial();
    FaultFileEnv env;
    env.FaultAt(n, FaultFileEnv::Fault::kCrash);
    reported = 0;
    runChanges(&env, &reported, &unrecorded).IgnoreError();
    absl::StatusOr<State> after = env.DurableState(path_);
    ASSERT_TRUE(after.ok()) << after.status().message();
    const int kept = prefixOf(*after);
    EXPECT_GE(kept, reported) << testing::PrintToString(env.Log());
    // The next run starts from what survived and writes on.
    for (const std::string& file : {path_, JournalPath(path_)}) {
      std::optional<std::string> text = env.Durable(file);
      fs::remove(file);
      if (text) std::ofstream(file, std::ios::binary) << *text;
    }
    auto loaded = LoadState(path_);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    {
      StateStore next(path_, *loaded);
      next.Put(resource("e", 5));
      EXPECT_OK(next.Flush());
    }
    auto final = LoadState(path_);
    ASSERT_TRUE(final.ok()) << final.status().message();
    EXPECT_TRUE(final->resources.count("test_object.e"));
    final->resources.erase("test_object.e");
    EXPECT_EQ(prefixOf(*final), kept);
  }
}

TEST_F(StoreSeamTest, AFailureAtAnyStepLosesNothingReported) {
  const int steps = cleanOperations();
  int reported = 0;
  std::vector<std::string> unrecorded;
  for (int n = 0; n < steps; ++n) {
    SCOPED_TRACE("failure at operation " + std::to_string(n));
    writeInitial();
    FaultFileEnv env;
    env.FaultAt(n, FaultFileEnv::Fault::kFail);  // an append is torn
    reported = 0;
    absl::Status flushed = runChanges(&env, &reported, &unrecorded);
    auto after = LoadState(path_);
    ASSERT_TRUE(after.ok()) << after.status().message();
    EXPECT_GE(prefixOf(*after), reported) << testing::PrintToString(env.Log());
    // One failure is made good by a later write: only a change that no write
    // recorded may be missing, and it is named.
    if (unrecorded.empty()) {
      EXPECT_EQ(prefixOf(*after), 5) << testing::PrintToString(env.Log());
      EXPECT_EQ(reported, 5);
    } else {
      EXPECT_FALSE(flushed.ok());
      EXPECT_FALSE(absl::IsUnavailable(flushed)) << flushed;
    }
  }
}

TEST_F(StoreSeamTest, TwoFailuresLoseNothingReported) {
  // A fault the first leaves behind (a torn line, a journal not emptied) is
  // met by the second.
  const int steps = cleanOperations();
  for (int n = 0; n < steps; ++n) {
    for (int m = n + 1; m < steps; ++m) {
      SCOPED_TRACE("failures at operations " + std::to_string(n) + " and " + std::to_string(m));
      writeInitial();
      FaultFileEnv env;
      env.FaultAt(n, FaultFileEnv::Fault::kFail);
      env.FaultAt(m, FaultFileEnv::Fault::kFail);
      int reported = 0;
      std::vector<std::string> unrecorded;
      runChanges(&env, &reported, &unrecorded).IgnoreError();
      auto after = LoadState(path_);
      ASSERT_TRUE(after.ok()) << after.status().message();
      EXPECT_GE(prefixOf(*after), reported) << testing::PrintToString(env.Log());
    }
  }
}

TEST_F(StateFileTest, MoveRenamesTheEntryAndTheDependenciesOnIt) {
  State st;
  for (auto& r : {resource("base", 1), resource("user", 2), resource("other", 3)}) {
    st.resources[r.address()] = r;
  }
  st.resources["test_object.base"].dependencies.clear();
  st.resources["test_object.other"].dependencies = {"test_object.user"};
  ASSERT_OK(WriteFileAtomic(path_, SerializeState(st)));
  RunOptions opt;
  opt.command = Command::State;
  opt.stateCommand = "mv";
  opt.statePath = path_;
  opt.addresses = {"test_object.base", "test_object.root"};
  std::ostringstream out, err;
  ASSERT_EQ(RunStateCommand(opt, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "Moved test_object.base to test_object.root\n");
  auto moved = LoadState(path_);
  ASSERT_TRUE(moved.ok()) << moved.status().message();
  EXPECT_FALSE(moved->resources.count("test_object.base"));
  EXPECT_EQ(moved->resources.at("test_object.root").id, "id-base");
  EXPECT_EQ(moved->resources.at("test_object.user").dependencies,
            std::vector<std::string>{"test_object.root"});
  EXPECT_EQ(moved->resources.at("test_object.other").dependencies,
            std::vector<std::string>{"test_object.user"});
}

TEST_F(StateFileTest, MoveCrashedAtAnyStepAfterAnyFailureLeavesTheObjectUnderAnAddress) {
  State st;
  for (auto& r : {resource("base", 1), resource("user", 2)}) st.resources[r.address()] = r;
  RunOptions opt;
  opt.command = Command::State;
  opt.stateCommand = "mv";
  opt.statePath = path_;
  opt.addresses = {"test_object.base", "test_object.root"};
  auto move = [&](FaultFileEnv* env) {
    ASSERT_OK(WriteFileAtomic(path_, SerializeState(st)));
    // Emptied, as an earlier fold leaves it.
    { std::ofstream emptied(JournalPath(path_), std::ios::trunc); }
    std::ostringstream out, err;
    RunStateCommand(opt, out, err, env);
  };
  FaultFileEnv clean;
  move(&clean);
  // The move's lines mostly reach the disk in one fold; a failed fold sends
  // them through the journal, where a crash can split them.
  const int steps = 2 * clean.Operations();
  for (int failed = -1; failed < steps; ++failed) {
    for (int n = failed + 1; n <= steps; ++n) {
      SCOPED_TRACE("failure at operation " + std::to_string(failed) + ", crash at " +
                   std::to_string(n));
      FaultFileEnv env;
      if (failed >= 0) env.FaultAt(failed, FaultFileEnv::Fault::kFail);
      env.FaultAt(n, FaultFileEnv::Fault::kCrash);
      move(&env);
      absl::StatusOr<State> after = env.DurableState(path_);
      ASSERT_TRUE(after.ok()) << after.status().message();
      int holding = 0;
      for (const auto& [addr, r] : after->resources) holding += r.id == "id-base";
      EXPECT_GE(holding, 1) << testing::PrintToString(env.Log());
    }
  }
}

TEST_F(StateFileTest, LockRefusesASecondHolderUntilReleased) {
  ASSERT_OK_AND_ASSIGN(auto first, StateLock::Acquire(path_));
  absl::Status err2 = StateLock::Acquire(path_).status();
  ASSERT_FALSE(err2.ok());
  EXPECT_EQ(err2.message(),
            "state is locked by another run (pid " + std::to_string(getpid()) + ")");
  first.reset();
  EXPECT_OK(StateLock::Acquire(path_));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Outputs reach the state through the journal, survive the fold, and are
// read by `output` without a plugin; a sensitive one shows only when named
// with --json or --raw.
TEST_F(StateFileTest, OutputsAreRecordedAndReadBack) {
  const Json outputs = {{"ip", {{"value", "10.0.0.5"}, {"sensitive", false}}},
                        {"pw", {{"value", "Hunter-2"}, {"sensitive", true}}},
                        {"n", {{"value", 3}, {"sensitive", false}}}};
  {
    StateStore store(path_, State{});
    store.SetOutputs(outputs);
    store.Sync();
    ASSERT_OK_AND_ASSIGN(State journaled, LoadState(path_));  // from the journal
    EXPECT_EQ(journaled.outputs, outputs);
    ASSERT_OK(store.Flush());
  }
  ASSERT_OK_AND_ASSIGN(State folded, LoadState(path_));
  EXPECT_EQ(folded.outputs, outputs);

  RunOptions opt;
  opt.statePath = path_;
  struct Case {
    std::string name;
    bool json, raw;
    std::string out;
  } cases[] = {
      {"", false, false, "ip = \"10.0.0.5\"\nn = 3\npw = (sensitive)\n"},
      {"", true, false,
       R"({"ip":{"sensitive":false,"value":"10.0.0.5"},"n":{"sensitive":false,"value":3},)"
       R"("pw":{"sensitive":true}})"
       "\n"},
      {"pw", false, false, "(sensitive)\n"},
      {"pw", false, true, "Hunter-2"},
      {"pw", true, false, "\"Hunter-2\"\n"},
      {"ip", false, false, "\"10.0.0.5\"\n"},
  };
  for (const Case& c : cases) {
    opt.outputName = c.name;
    opt.json = c.json;
    opt.raw = c.raw;
    std::ostringstream out, err;
    EXPECT_EQ(RunOutputCommand(opt, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), c.out) << c.name;
  }
  opt.outputName = "iq";
  opt.json = opt.raw = false;
  std::ostringstream out, err;
  EXPECT_EQ(RunOutputCommand(opt, out, err), 1);
  EXPECT_EQ(err.str(), "Error: the state holds no output \"iq\"; did you mean ip?\n");
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// An instance of a for_each moves to another key; a new name that is no
// NAME or NAME["KEY"] is refused.
TEST_F(StateFileTest, MoveTakesAnInstanceToAnotherKey) {
  State st;
  StateResource r = resource("vm[\"a\"]", 1);
  r.dependencies.clear();
  st.resources[r.address()] = r;
  ASSERT_OK(WriteFileAtomic(path_, SerializeState(st)));
  RunOptions opt;
  opt.command = Command::State;
  opt.stateCommand = "mv";
  opt.statePath = path_;
  for (const char* bad : {"test_object.vm[b]", "test_object.vm[\"b\"", "test_object.vm[\"\"]"}) {
    opt.addresses = {"test_object.vm[\"a\"]", bad};
    std::ostringstream out, err;
    EXPECT_EQ(RunStateCommand(opt, out, err), 1) << bad;
  }
  opt.addresses = {"test_object.vm[\"a\"]", "test_object.vm[\"b\"]"};
  std::ostringstream out, err;
  ASSERT_EQ(RunStateCommand(opt, out, err), 0) << err.str();
  ASSERT_OK_AND_ASSIGN(State moved, LoadState(path_));
  EXPECT_EQ(moved.resources.at("test_object.vm[\"b\"]").id, "id-vm[\"a\"]");
  EXPECT_FALSE(moved.resources.count("test_object.vm[\"a\"]"));
}

}  // namespace
}  // namespace host
