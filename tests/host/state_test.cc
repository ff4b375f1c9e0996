#include "host/state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace host {
namespace {

namespace fs = std::filesystem;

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
  ASSERT_TRUE(WriteFileAtomic(path_, SerializeState(st)).ok());
  auto backOr = LoadState(path_);
  ASSERT_TRUE(backOr.ok()) << backOr.status().message();
  auto& back = *backOr;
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
  auto emptyOr = LoadState(path_);
  ASSERT_TRUE(emptyOr.ok()) << emptyOr.status();
  auto& empty = *emptyOr;
  EXPECT_TRUE(empty.resources.empty());

  const char* bad[] = {
      "",
      "{\"version\": 1, \"resources\": [",  // cut short, as by a crash mid-write
      "{\"version\": 2, \"resources\": []}",
      "{\"version\": 1, \"resources\": [{\"type\": \"t\", \"name\": \"n\"}]}",
      "{\"version\": 1, \"resources\": [{\"type\": \"t\", \"name\": \"n\", \"id\": \"i\","
      " \"attributes\": {\"x\": 1.5}}]}",
      "{\"version\": 1, \"resources\": [{\"type\": \"t\", \"name\": \"n\", \"id\": \"i\"},"
      " {\"type\": \"t\", \"name\": \"n\", \"id\": \"j\"}]}",
  };
  for (const char* text : bad) {
    std::ofstream(path_) << text;
    absl::Status lerr = LoadState(path_).status();
    EXPECT_FALSE(lerr.ok()) << text;
  }
}

TEST_F(StateFileTest, AFailedOrPartialWriteNeverReplacesTheState) {
  State st;
  st.resources["test_object.a"] = resource("a", 1);
  ASSERT_TRUE(WriteFileAtomic(path_, SerializeState(st)).ok());
  const std::string before = read(path_);

  // A crash mid-write leaves a partial temporary file beside the state.
  std::ofstream(path_ + ".tmp") << "{\"version\": 1, \"resour";
  auto loadedOr = LoadState(path_);
  ASSERT_TRUE(loadedOr.ok()) << loadedOr.status();
  auto& loaded = *loadedOr;
  EXPECT_EQ(loaded.resources.size(), 1u);

  // A write that cannot complete leaves the old file as it was.
  fs::remove(path_ + ".tmp");
  fs::create_directory(path_ + ".tmp");
  EXPECT_FALSE(WriteFileAtomic(path_, "{}").ok());
  EXPECT_EQ(read(path_), before);
  fs::remove(path_ + ".tmp");

  // The next good write replaces the stale temporary file.
  std::ofstream(path_ + ".tmp") << "garbage";
  st.resources["test_object.b"] = resource("b", 2);
  ASSERT_TRUE(WriteFileAtomic(path_, SerializeState(st)).ok());
  auto afterOr = LoadState(path_);
  ASSERT_TRUE(afterOr.ok()) << afterOr.status();
  auto& after = *afterOr;
  EXPECT_EQ(after.resources.size(), 2u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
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
    ASSERT_TRUE(store.Flush().ok());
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
  ASSERT_TRUE(WriteFileAtomic(path_, SerializeState(st)).ok());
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
    auto loadedOr = LoadState(path_);
    ASSERT_TRUE(loadedOr.ok()) << loadedOr.status().message();
    auto& loaded = *loadedOr;
    EXPECT_EQ(loaded.protocol, 5);
    ASSERT_EQ(loaded.resources.size(), 2u) << tail;
    EXPECT_EQ(loaded.resources.at("test_object.b").attributes["size"], 20);
    EXPECT_EQ(loaded.resources.at("test_object.c").id, "id-c");
  }
  // A crash between writing a new state file and emptying the journal
  // leaves a journal whose changes the state already holds.
  {
    auto foldedOr = LoadState(path_);
    ASSERT_TRUE(foldedOr.ok()) << foldedOr.status();
    auto& folded = *foldedOr;
    ASSERT_TRUE(WriteFileAtomic(path_, SerializeState(folded)).ok());
    auto againOr = LoadState(path_);
    ASSERT_TRUE(againOr.ok()) << againOr.status().message();
    auto& again = *againOr;
    EXPECT_EQ(SerializeState(again), SerializeState(folded));
  }
  // The journal alone, without a state file, is a state too.
  fs::remove(path_);
  auto aloneOr = LoadState(path_);
  ASSERT_TRUE(aloneOr.ok()) << aloneOr.status().message();
  auto& alone = *aloneOr;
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
  store.Sync();
  EXPECT_EQ(order, (std::vector<std::string>{"removed", "b"}));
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
  auto initialOr = LoadState(path_);
  ASSERT_TRUE(initialOr.ok()) << initialOr.status().message();
  auto& initial = *initialOr;
  StateStore store(path_, initial);
  store.Put(resource("first", 1));
  store.Sync();
  auto firstOr = LoadState(path_);
  ASSERT_TRUE(firstOr.ok()) << firstOr.status().message();
  auto& first = *firstOr;
  EXPECT_EQ(first.resources.size(), 2u);
  size_t largest = 0;  // journal size over the snapshot's (or the floor), after each write
  for (int i = 0; i < 2000; ++i) {
    store.Put(resource(std::to_string(i), i), [&] {
      size_t bound = std::max<size_t>(fs::exists(path_) ? fs::file_size(path_) : 0, 64 * 1024);
      largest = std::max(largest, fs::file_size(jpath) * 1000 / bound);
    });
  }
  store.Sync();
  EXPECT_LE(largest, 1000u) << "the journal outgrew the state file";
  auto midOr = LoadState(path_);
  ASSERT_TRUE(midOr.ok()) << midOr.status().message();
  auto& mid = *midOr;
  EXPECT_EQ(mid.resources.size(), 2002u);
  ASSERT_TRUE(store.Flush().ok());
  EXPECT_EQ(fs::file_size(jpath), 0u);
  auto stOr = ParseState(read(path_));  // the state file alone holds everything
  ASSERT_TRUE(stOr.ok()) << stOr.status().message();
  auto& st = *stOr;
  EXPECT_EQ(st.resources.size(), 2002u);
  EXPECT_EQ(st.resources.at("test_object.1999").attributes["size"], 1999);
}

TEST_F(StateFileTest, StoreReportsWriteErrors) {
  // A directory in the way of the temporary state file or of the journal
  // makes writes fail. A change is reported only once a write holds it: at
  // once when the journal takes it (only the fold failed) or when the fold
  // replaced STATE (only the journal failed), else when a later write
  // succeeds. Flush fails either way.
  struct Case {
    std::vector<std::string> blocked;
    bool reportedAtOnce;
  };
  for (const Case& c : std::vector<Case>{{{path_ + ".tmp"}, true},
                                         {{JournalPath(path_)}, true},
                                         {{path_ + ".tmp", JournalPath(path_)}, false}}) {
    SCOPED_TRACE(testing::PrintToString(c.blocked));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& b : c.blocked) fs::create_directory(b);
    StateStore store(path_, State{});
    std::vector<std::string> reported;
    store.Put(resource("a", 1), [&] { reported.push_back("a"); });
    EXPECT_FALSE(store.Flush().ok());
    EXPECT_TRUE(store.WriteFailed());
    EXPECT_EQ(reported,
              c.reportedAtOnce ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    EXPECT_EQ(store.Unrecorded(), c.reportedAtOnce ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"test_object.a"});
    fs::remove_all(path_ + ".tmp");
    fs::remove_all(JournalPath(path_));
    store.Put(resource("b", 1), [&] { reported.push_back("b"); });
    EXPECT_TRUE(store.Flush().ok());
    EXPECT_EQ(reported, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(store.Unrecorded().empty());
    auto stOr = LoadState(path_);
    ASSERT_TRUE(stOr.ok()) << stOr.status().message();
    auto& st = *stOr;
    EXPECT_EQ(st.resources.size(), 2u);
  }
}

TEST_F(StateFileTest, LockRefusesASecondHolderUntilReleased) {
  auto firstOr = StateLock::Acquire(path_);
  ASSERT_TRUE(firstOr.ok()) << firstOr.status().message();
  auto& first = *firstOr;
  absl::Status err2 = StateLock::Acquire(path_).status();
  ASSERT_FALSE(err2.ok());
  EXPECT_EQ(err2.message(),
            "state is locked by another run (pid " + std::to_string(getpid()) + ")");
  first.reset();
  EXPECT_TRUE(StateLock::Acquire(path_).ok());
}

}  // namespace
}  // namespace host
