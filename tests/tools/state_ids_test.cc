// The host state's ids as ulex-query reads them: STATE, its journal in
// order, a torn last line, and the lines it refuses.
#include "tools/state_ids.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/bad_inputs.h"

namespace ulexquery {
namespace {

using Ids = std::set<std::string>;

const std::string kState =
    R"({"version":1,"serial":2,"resources":[)"
    R"({"type":"ambrix_network_view","name":"v","id":"v"},)"
    R"({"type":"ambrix_network","name":"n","id":"network/a:10.0.0.0/24/v"}]})";

TEST(StateIdsTest, StateAndJournalInOrder) {
  struct Case {
    std::string name;
    // nullopt stands for a file that does not exist and reaches the reader as a null pointer; an
    // empty string is a file that exists with nothing in it.
    std::optional<std::string> state, journal;
    Ids want;
  };
  // In the third case the A record is put under the address ambrix_a_record.a (type, dot, name)
  // and the remove of that address drops it again, so its id is not wanted. The protocol line adds
  // nothing. The new id of ambrix_network.n joins the two from STATE, which makes three.
  const std::vector<Case> cases = {
      {"state alone", kState, std::nullopt, {"v", "network/a:10.0.0.0/24/v"}},
      {"journal alone",
       std::nullopt,
       R"({"put":{"type":"ambrix_a_record","name":"a","id":"record:a/x:a/default"}})"
       "\n",
       {"record:a/x:a/default"}},
      {"a put replaces the id of its address; a later remove drops what the journal added",
       kState,
       R"({"put":{"type":"ambrix_network","name":"n","id":"network/b:10.0.0.0/24/v"}})"
       "\n"
       R"({"put":{"type":"ambrix_a_record","name":"a","id":"record:a/x:a/default"}})"
       "\n"
       R"({"remove":"ambrix_a_record.a"})"
       "\n"
       R"({"protocol":5})"
       "\n",
       // STATE's own ids count as held whatever the journal says of them.
       {"v", "network/a:10.0.0.0/24/v", "network/b:10.0.0.0/24/v"}},
      {"a torn last line is ignored",
       kState,
       R"({"put":{"type":"ambrix_a_record","name":"a","id":"record:a/x:a/default"}})"
       "\n"
       R"({"put":{"type":"ambrix_cname_record","na)",
       {"v", "network/a:10.0.0.0/24/v", "record:a/x:a/default"}},
      {"a last line that is not JSON is ignored",
       kState,
       "{\"put\":\n",
       {"v", "network/a:10.0.0.0/24/v"}},
      {"members other than put and remove are ignored",
       std::nullopt,
       R"({"seq":7,"put":{"type":"t","name":"n","id":"i"}})"
       "\n",
       {"i"}},
      {"empty files", "{}", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Ids> ids = StateIdsFromText(c.state ? &*c.state : nullptr,
                                               c.journal ? &*c.journal : nullptr, "s.json");
    ASSERT_TRUE(ids.ok()) << ids.status();
    EXPECT_EQ(*ids, c.want);
  }
}

// Both the code and the whole message are compared: neither file present is kNotFound, while
// content that is there but unusable is kDataLoss.
TEST(StateIdsTest, RefusedStates) {
  struct Case {
    std::optional<std::string> state, journal;
    absl::StatusCode code;
    std::string message;
  };
  // The same broken text that is ignored as a last line in the test above is refused here, because
  // another line follows it and so it cannot be a torn end.
  const std::string notJsonMiddle = "{\"put\":\n{}\n";
  // In the last case the journal's first line is valid JSON, but the address to remove is a
  // number. The {} after it again keeps it from being the last line.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, absl::StatusCode::kNotFound,
       "state s.json not found (nor its journal)"},
      {"{\"version\":", std::nullopt, absl::StatusCode::kDataLoss,
       "state s.json is not valid: not a JSON object"},
      {R"({"resources":{}})", std::nullopt, absl::StatusCode::kDataLoss,
       "state s.json is not valid: resources is not a list"},
      {R"({"resources":[{"id":"x"}]})", std::nullopt, absl::StatusCode::kDataLoss,
       "state s.json is not valid: a resource without a type and a name"},
      {kState, notJsonMiddle, absl::StatusCode::kDataLoss,
       "state journal s.json.journal line 1 is not valid"},
      {kState, "{\"remove\":3}\n{}\n", absl::StatusCode::kDataLoss,
       "state journal s.json.journal line 1 is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    absl::StatusOr<Ids> ids = StateIdsFromText(c.state ? &*c.state : nullptr,
                                               c.journal ? &*c.journal : nullptr, "s.json");
    EXPECT_EQ(ids.status().code(), c.code) << ids.status();
    EXPECT_EQ(ids.status().message(), c.message);
  }
}

// The state or its journal as what cannot be read: refused with the file
// and the reason, without blocking or reading without end. A dangling link
// is a missing file, which the state may be.
TEST(StateIdsTest, AFileThatCannotBeReadIsRefusedWithItsReason) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/state-ids-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string state = dir + "/s.json";
  // On the second pass the state itself does not exist, which is allowed, so the reader must go on
  // to the journal and name that path in its error.
  for (const std::string& path : {state, state + ".journal"}) {
    for (const auto& c : testing_support::BadInputs()) {
      SCOPED_TRACE(path + " as " + c.name);
      if (c.kind == testing_support::BadInput::kDangling) continue;
      if (!testing_support::MakeBadInput(c.kind, path)) continue;
      absl::StatusOr<Ids> ids = ReadStateIds(state);
      // The path is cleared before the assertion, which would leave the test on failure, and so
      // that the next kind finds the name free.
      fs::remove_all(path);
      ASSERT_FALSE(ids.ok());
      EXPECT_NE(ids.status().message().find("cannot read " + path + ": " + c.reason),
                std::string::npos)
          << ids.status();
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ulexquery
