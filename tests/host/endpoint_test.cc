#include "host/session/endpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace host {
namespace {

TEST(EndpointTest, JoinsTheMarkedSettingsFromConfigurationVariableOrFallback) {
  veldmark::plugin::Schema schema;
  auto* server = schema.add_attributes();
  server->set_name("server");
  server->set_endpoint(true);
  server->set_env_var("ENDPOINT_TEST_SERVER");
  auto* user = schema.add_attributes();
  user->set_name("username");
  auto* port = schema.add_attributes();
  port->set_name("port");
  port->set_endpoint(true);
  port->set_env_var("ENDPOINT_TEST_PORT");
  port->set_has_env_fallback(true);
  port->set_env_fallback("443");
  const std::vector<EndpointPart> parts = EndpointParts(schema);
  ASSERT_EQ(parts.size(), 2u);

  setenv("ENDPOINT_TEST_SERVER", "env.example", 1);
  setenv("ENDPOINT_TEST_PORT", "", 1);  // empty: unset
  const std::pair<const char*, const char*> cases[] = {
      {R"({"server": "10.0.0.1", "port": "8443", "username": "u"})", "10.0.0.1:8443"},
      {R"({"server": "10.0.0.1", "port": 8443})", "10.0.0.1:8443"},
      {R"({"server": "10.0.0.1"})", "10.0.0.1:443"},
      {R"({})", "env.example:443"},
      {R"({"server": "${var.server}"})", ""},
      {R"({"server": ""})", ""},
  };
  for (const auto& [settings, shown] : cases) {
    EXPECT_EQ(EndpointOf(parts, Json::parse(settings)), shown) << settings;
  }
  unsetenv("ENDPOINT_TEST_SERVER");
  EXPECT_EQ(EndpointOf(parts, Json::object()), "") << "no server anywhere";
  unsetenv("ENDPOINT_TEST_PORT");
}

}  // namespace
}  // namespace host
