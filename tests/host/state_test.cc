#include "host/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  ASSERT_FALSE(WriteFileAtomic(path_, SerializeState(st)));
  auto [back, err] = LoadState(path_);
  ASSERT_FALSE(err) << err.message();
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

TEST_F(StateFileTest, MissingFileIsEmptyAndInvalidOnesAreErrors) {
  auto [empty, err] = LoadState(path_);
  ASSERT_FALSE(err);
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
    auto [st, lerr] = LoadState(path_);
    EXPECT_TRUE(lerr) << text;
  }
}

TEST_F(StateFileTest, AFailedOrPartialWriteNeverReplacesTheState) {
  State st;
  st.resources["test_object.a"] = resource("a", 1);
  ASSERT_FALSE(WriteFileAtomic(path_, SerializeState(st)));
  const std::string before = read(path_);

  // A crash mid-write leaves a partial temporary file beside the state.
  std::ofstream(path_ + ".tmp") << "{\"version\": 1, \"resour";
  auto [loaded, err] = LoadState(path_);
  ASSERT_FALSE(err);
  EXPECT_EQ(loaded.resources.size(), 1u);

  // A write that cannot complete leaves the old file as it was.
  fs::remove(path_ + ".tmp");
  fs::create_directory(path_ + ".tmp");
  EXPECT_TRUE(WriteFileAtomic(path_, "{}"));
  EXPECT_EQ(read(path_), before);
  fs::remove(path_ + ".tmp");

  // The next good write replaces the stale temporary file.
  std::ofstream(path_ + ".tmp") << "garbage";
  st.resources["test_object.b"] = resource("b", 2);
  ASSERT_FALSE(WriteFileAtomic(path_, SerializeState(st)));
  auto [after, aerr] = LoadState(path_);
  ASSERT_FALSE(aerr);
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
    ASSERT_FALSE(store.Flush());
    auto [st, err] = LoadState(path_);
    ASSERT_FALSE(err);
    EXPECT_EQ(st.resources.size(), 2000u);
    EXPECT_FALSE(st.resources.count("test_object.old"));
    EXPECT_EQ(st.resources.at("test_object.7249").attributes["size"], 249);
    store.Put(resource("last", 1));
  }
  // The destructor flushes what is still pending.
  auto [st, err] = LoadState(path_);
  ASSERT_FALSE(err);
  EXPECT_EQ(st.resources.size(), 2001u);
}

TEST_F(StateFileTest, StoreReportsWriteErrors) {
  fs::create_directory(path_ + ".tmp");  // makes every write fail
  StateStore store(path_, State{});
  store.Put(resource("a", 1));
  EXPECT_TRUE(store.Flush());
  fs::remove(path_ + ".tmp");
  store.Put(resource("b", 1));
  EXPECT_FALSE(store.Flush());
}

TEST_F(StateFileTest, LockRefusesASecondHolderUntilReleased) {
  auto [first, err] = StateLock::Acquire(path_);
  ASSERT_FALSE(err) << err.message();
  auto [second, err2] = StateLock::Acquire(path_);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.message(),
            "state is locked by another run (pid " + std::to_string(getpid()) + ")");
  first.reset();
  auto [third, err3] = StateLock::Acquire(path_);
  EXPECT_FALSE(err3);
}

}  // namespace
}  // namespace host
