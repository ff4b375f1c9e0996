// The client's batch against the real simulator: every entry of the answer
// decodes as an object, in entry order.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "axclient/connector.h"
#include "axclient/object_manager.h"
#include "support/e2e.h"

namespace {

using testing_support::Simulator;
using testing_support::TempDir;

TEST(BatchAgainstSimulator, AnswersOneObjectPerEntry) {
  // Declared before the simulator, so it is destroyed after it and outlives the process that was
  // given its path.
  TempDir dir;
  std::string error;
  auto sim = Simulator::Start(ULEX_SIM_PATH, dir.path(), &error);
  // A simulator that cannot start skips the test instead of failing it.
  if (!sim) GTEST_SKIP() << "ulex-sim did not start: " << error;

  // The port is known only once the simulator runs, so it is read from there and passed as text.
  axclient::HostConfig host{"127.0.0.1", "2.7", std::to_string(sim->port()), sim->user(),
                            sim->password()};
  axclient::TransportConfig transport;
  transport.certPool = sim->certFile();
  transport.HttpRequestTimeout = 30;
  auto [conn, err] =
      axclient::NewConnector(host, transport, std::make_shared<axclient::UlexRequestBuilder>(),
                             std::make_shared<axclient::UlexHttpRequestor>());
  ASSERT_TRUE(err.ok()) << err.message();

  axclient::MultiRequest batch;
  axclient::RequestBody create;
  create.Method = "POST";
  create.Object = "networkview";
  create.Data = {{"name", "batched"}};
  axclient::RequestBody search;
  search.Method = "GET";
  search.Object = "networkview";
  search.Data = {{"name", "batched"}};
  search.Args = {{"_return_fields", "name"}};
  // The order matters: the search finds what the first create stored, and the repeated create
  // collides with it.
  batch.Body = {create, search, create};

  auto om = axclient::NewObjectManager(conn.get(), "Veldmark", "t1");
  absl::StatusOr<std::vector<axclient::Json>> result = om.CreateMultiObject(batch);
  // The call as a whole succeeds although the third entry is refused; that refusal appears only
  // inside its own answer.
  ASSERT_TRUE(result.ok()) << result.status().message();
  const std::vector<axclient::Json>& answers = *result;
  ASSERT_EQ(answers.size(), 3u);
  // A result of 0 from rfind with start 0 means the reference begins with "networkview/".
  EXPECT_EQ(answers[0]["_ref"].get<std::string>().rfind("networkview/", 0), 0u);
  // A search answer carries its matches as a list under "result", so the decoded entry is still an
  // object.
  EXPECT_EQ(answers[1]["result"][0]["name"], "batched");
  EXPECT_NE(answers[2]["Error"].get<std::string>().find("already exists"), std::string::npos);
}

}  // namespace
