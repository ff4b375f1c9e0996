// The store's contract, one table of cases run against both backends: the
// local file and PostgreSQL (on the binary's throwaway cluster).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "host/state/file_backend.h"
#include "host/state/pg_backend.h"
#include "host/state/state_store.h"
#include "host/state/workspace.h"
#include "support/pg_cluster.h"
#include "support/status_macros.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::PgCluster;

// padding adds that many bytes to the attributes, for tests that need the journal to grow.
StateResource resource(const std::string& name, int size, size_t padding = 0) {
  StateResource r;
  r.type = "test_object";
  r.name = name;
  r.id = "id-" + name;
  r.attributes = {{"name", name}, {"size", size}, {"pad", std::string(padding, 'x')}};
  return r;
}

// One backend kind: where its workspaces live, made afresh per test.
struct Kind {
  // Also the suffix of the test names, which allows letters, digits and underscores, and what
  // SetUp compares to see whether the cluster is needed.
  std::string name;
  std::function<std::unique_ptr<Workspaces>(const std::string& tempDir)> make;
};

std::ostream& operator<<(std::ostream& os, const Kind& k) { return os << k.name; }

const Kind kFile{
    "File", [](const std::string& dir) { return FileWorkspaces(dir + "/veldmark.state.json"); }};
// The directory is not used: a new schema for each test keeps their states apart. The cluster is
// asked for inside the function, so not before a test calls it.
const Kind kPg{"PostgreSQL", [](const std::string&) {
                 PgCluster& c = PgCluster::Shared();
                 return PgWorkspaces(PgSettings{c.Conninfo(), c.NewSchema()});
               }};

class StoreContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a cluster that did not start
    // is reported once, with its error.
    if (GetParam().name == "PostgreSQL") {
      ASSERT_TRUE(PgCluster::Shared().ok()) << PgCluster::Shared().error();
    }
    char tmpl[] = "/tmp/store-contract-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    spaces_ = GetParam().make(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call opens another backend on the same workspace, which is how the tests play a second
  // host. A failure is recorded and gives null.
  std::unique_ptr<StateBackend> open(const std::string& ws = kDefaultWorkspace) {
    absl::StatusOr<std::unique_ptr<StateBackend>> b = spaces_->Open(ws);
    EXPECT_OK(b);
    return b.ok() ? *std::move(b) : nullptr;
  }
  // Reads through a backend of its own, so it sees what was stored and not what the writer still
  // holds in memory.
  State load(const std::string& ws = kDefaultWorkspace) {
    std::unique_ptr<StateBackend> b = open(ws);
    absl::StatusOr<State> st = b->Load();
    EXPECT_OK(st);
    return st.ok() ? *st : State{};
  }

  std::string dir_;
  std::unique_ptr<Workspaces> spaces_;
};

TEST_P(StoreContract, ChangesLoadFromANewConnectionWithTheirLineageKept) {
  std::unique_ptr<StateBackend> b = open();
  ASSERT_OK_AND_ASSIGN(auto lock, b->TryLock());
  {
    // Starts from an empty state. The resource a is put and removed again, so b alone is left to
    // load.
    StateStore store(b.get(), ToStored(State{}));
    store.Put(resource("a", 1));
    store.Put(resource("b", 2));
    store.Remove("test_object.a");
    store.SetProtocol(5);
    ASSERT_OK(store.Flush());
  }
  const State first = load();
  EXPECT_EQ(first.resources.size(), 1u);
  EXPECT_EQ(first.resources.at("test_object.b").attributes["size"], 2);
  EXPECT_EQ(first.protocol, 5);
  EXPECT_EQ(first.lineage.size(), 32u);
  {
    // Starting from the loaded state carries its lineage on; the serial has to grow with the new
    // write.
    StateStore store(b.get(), ToStored(first));
    store.Put(resource("c", 3));
    ASSERT_OK(store.Flush());
  }
  const State second = load();
  EXPECT_EQ(second.lineage, first.lineage);
  EXPECT_GT(second.serial, first.serial);
  EXPECT_EQ(second.resources.size(), 2u);
}

TEST_P(StoreContract, WhatIsReportedWrittenLoadsBeforeAnyFold) {
  std::unique_ptr<StateBackend> b = open();
  ASSERT_OK_AND_ASSIGN(auto lock, b->TryLock());
  StateStore store(b.get(), ToStored(State{}));
  int reported = 0;
  // The callback is called once its change is written, so the count tells how many of the five
  // were reported.
  for (int i = 0; i < 5; ++i) store.Put(resource("r" + std::to_string(i), i), [&] { ++reported; });
  ASSERT_OK(store.Intend(resource("n", 9)));  // waits for its line, so for the puts before it
  EXPECT_EQ(reported, 5);
  // Another host reading now, as a crash would leave it: the journal's lines.
  const State now = load();
  EXPECT_EQ(now.resources.size(), 5u);
  ASSERT_EQ(now.intents.count("test_object.n"), 1u);
  // The resource was passed with the id "id-n", but an intent is stored without one: nothing has
  // been created yet.
  EXPECT_EQ(now.intents.at("test_object.n").id, "");
  // Settling takes the intent out again, so the next load finds none.
  store.Settle("test_object.n");
  ASSERT_OK(store.Flush());
  EXPECT_TRUE(load().intents.empty());
}

TEST_P(StoreContract, ManyChangesFoldOnTheWayAndAllLoad) {
  std::unique_ptr<StateBackend> b = open();
  ASSERT_OK_AND_ASSIGN(auto lock, b->TryLock());
  {
    StateStore store(b.get(), ToStored(State{}));
    // 300 changes of 1 KiB: the journal outgrows the state's floor.
    for (int i = 0; i < 300; ++i) store.Put(resource("r" + std::to_string(i % 100), i, 1024));
    store.Sync();
    // The padding alone is 300 times 1024 bytes, so a journal smaller than that must have been
    // folded into the state in between.
    EXPECT_LT(b->Sizes().changes, 300u * 1024) << "no fold on the way";
    ASSERT_OK(store.Flush());
  }
  EXPECT_EQ(b->Sizes().changes, 0u);
  const State st = load();
  ASSERT_EQ(st.resources.size(), 100u);
  // The 300 changes go round 100 names three times; r99 was last put with i = 299, and the later
  // value has to win.
  EXPECT_EQ(st.resources.at("test_object.r99").attributes["size"], 299);
}

TEST_P(StoreContract, TheLockRefusesASecondHolderNamingTheFirstUntilReleased) {
  std::unique_ptr<StateBackend> first = open();
  std::unique_ptr<StateBackend> second = open();
  absl::StatusOr<std::unique_ptr<HeldLock>> held = first->TryLock();
  ASSERT_OK(held);
  absl::StatusOr<std::unique_ptr<HeldLock>> refused = second->TryLock();
  // Both backends belong to this process and the message gives its own pid, so the lock has to
  // tell holders apart and not just processes.
  ASSERT_TRUE(absl::IsFailedPrecondition(refused.status())) << refused.status();
  EXPECT_THAT(refused.status().message(),
              HasSubstr("state is locked by another run (pid " + std::to_string(::getpid())));
  // Destroying the held lock is what releases it.
  held->reset();
  EXPECT_OK(second->TryLock());
}

TEST_P(StoreContract, WorkspacesHoldStatesOfTheirOwnAndOnlyEmptyOnesGo) {
  ASSERT_OK(spaces_->Create("dev"));
  EXPECT_TRUE(absl::IsAlreadyExists(spaces_->Create("dev")));
  ASSERT_OK_AND_ASSIGN(auto names, spaces_->List());
  EXPECT_EQ(names, (std::vector<std::string>{"default", "dev"}));
  std::unique_ptr<StateBackend> dev = open("dev");
  {
    ASSERT_OK_AND_ASSIGN(auto lock, dev->TryLock());
    // Another workspace's lock is another lock.
    std::unique_ptr<StateBackend> def = open();
    // The lock returned here is a temporary and is let go at the end of the statement.
    EXPECT_OK(def->TryLock());
    StateStore store(dev.get(), ToStored(load("dev")));
    store.Put(resource("a", 1));
    ASSERT_OK(store.Flush());
  }
  EXPECT_EQ(load("dev").resources.size(), 1u);
  EXPECT_TRUE(load().resources.empty());
  // The lock taken in the block above ended with it, so it can be taken anew for the drop.
  ASSERT_OK_AND_ASSIGN(auto lock, dev->TryLock());
  ASSERT_OK(spaces_->Drop("dev", *dev));
  ASSERT_OK_AND_ASSIGN(auto left, spaces_->List());
  EXPECT_EQ(left, (std::vector<std::string>{"default"}));
}

// A lock lost with its connection is never written under: once another run
// took it, the old holder's writes fail and the state is the new holder's.
TEST(PgBackendLock, AWriterWhoseLockWentWithItsConnectionWritesNothingMore) {
  PgCluster& c = PgCluster::Shared();
  ASSERT_TRUE(c.ok()) << c.error();
  const PgSettings settings{c.Conninfo(), c.NewSchema()};
  ASSERT_OK_AND_ASSIGN(auto first, PgBackend::Open(settings, kDefaultWorkspace));
  ASSERT_OK_AND_ASSIGN(auto held, first->TryLock());
  StateStore store(first.get(), ToStored(State{}));
  store.Put(resource("a", 1));
  // Waits until a is written, so that it is stored before the connection is cut and can be
  // expected in the state at the end.
  store.Sync();
  ASSERT_FALSE(store.WriteFailed());
  // Ends every session of that application name in the cluster, here the first backend's, and its
  // lock goes with it.
  ASSERT_THAT(c.Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                    "application_name = 'plugin-host'"),
              HasSubstr("t"));
  ASSERT_OK_AND_ASSIGN(auto second, PgBackend::Open(settings, kDefaultWorkspace));
  ASSERT_OK_AND_ASSIGN(auto taken, second->TryLock());
  // The first write finds the connection gone; the next ones make it again
  // and find the lock another's.
  store.Put(resource("b", 2));
  EXPECT_THAT(store.Flush().message(), HasSubstr("the connection was lost"));
  store.Put(resource("c", 3));
  EXPECT_THAT(store.Flush().message(), HasSubstr("lock was lost with the connection"));
  // Neither change reached the state, and both names are kept so that the run can tell the user
  // what was not recorded.
  EXPECT_EQ(store.Unrecorded(), (std::vector<std::string>{"test_object.b", "test_object.c"}));
  ASSERT_OK_AND_ASSIGN(State st, second->Load());
  EXPECT_EQ(st.resources.count("test_object.b") + st.resources.count("test_object.c"), 0u);
  EXPECT_EQ(st.resources.count("test_object.a"), 1u);
}

// Runs each StoreContract test once for every kind; the name makes them end in /File and
// /PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values(kFile, kPg),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace host
