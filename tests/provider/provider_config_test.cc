// The provider's configuration schema and providerConfigure, driven through
// the framework's configure path so environment defaults and conversions
// are the ones the host gets.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ambrix/provider.h"
#include "ambrix/resources.h"
#include "axclient/connector.h"
#include "plugin/engine.h"
#include "support/fake_requestor.h"

namespace {

namespace pb = veldmark::plugin;

// These are the variables the schema test below expects the provider to read. An attribute that
// gains a variable needs an entry here too; otherwise a value from the shell that runs the tests,
// likely for a name as common as PORT, could change the results.
const char* const kEnvVars[] = {
    "AMBRIX_SERVER", "AMBRIX_USERNAME", "AMBRIX_PASSWORD", "ULEX_VERSION",
    "PORT",          "SSLMODE",         "CONNECT_TIMEOUT", "POOL_CONNECTIONS"};

// Configures the provider without an appliance. The check that would normally contact it is
// replaced by one that stores the settings it is given, so a test can inspect them, and can tell
// from their absence that configuration stopped earlier.
class ProviderConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts each test from an empty environment, so that defaults are really defaults.
    for (const char* v : kEnvVars) unsetenv(v);
    // Record the Connector's settings instead of reaching an appliance.
    options_.check = [this](const axclient::Connector& c) {
      // Both are copied out because the connector is only lent for the duration of the check.
      host_ = c.HostConfig();
      transport_ = c.TransportConfig();
      return absl::OkStatus();
    };
  }
  void TearDown() override {
    // The environment belongs to the whole process, so variables set by a test have to go before
    // tests without this fixture run.
    for (const char* v : kEnvVars) unsetenv(v);
  }

  // Runs the framework's configure step; returns its errors joined by "; ".
  std::string Configure(const std::map<std::string, pb::Value>& typed) {
    // The provider is built anew from options_ on each call, so a test may replace a hook between
    // SetUp and Configure and have it take effect.
    plugin::Engine engine(ambrix::Provider(options_), 5);
    pb::ConfigureProviderRequest req;
    for (const auto& [k, v] : typed) (*req.mutable_config()->mutable_typed())[k] = v;
    // The response is kept in the fixture for tests that look at the error details. It is cleared
    // first, so details of an earlier call cannot be mistaken for those of this one.
    pb::ConfigureProviderResponse& resp = last_;
    resp.Clear();
    engine.ConfigureProvider(req, &resp);
    std::string out;
    // A configuration that succeeds has no errors and gives "", which is what the tests compare
    // with.
    for (const auto& e : resp.errors()) out += (out.empty() ? "" : "; ") + e;
    return out;
  }

  static pb::Value Str(const std::string& s) {
    pb::Value v;
    v.set_string_value(s);
    return v;
  }
  static pb::Value Int(int64_t i) {
    pb::Value v;
    v.set_int_value(i);
    return v;
  }
  // Just the three required attributes. Each call returns a new map, which a test can extend
  // without affecting others.
  static std::map<std::string, pb::Value> Minimal() {
    return {{"server", Str("ambrix.test")}, {"username", Str("admin")}, {"password", Str("pw")}};
  }

  ambrix::ConnectorOptions options_;
  pb::ConfigureProviderResponse last_;  // of the last Configure
  // Empty until the recording check has run. A test that installs a check of its own leaves both
  // empty and must not dereference them.
  std::optional<axclient::HostConfig> host_;
  std::optional<axclient::TransportConfig> transport_;
};

// Reads the definition alone, without configuring anything. The texts are compared too, so a
// changed description has to be changed here as well.
TEST(ProviderSchema, AttributesAndResourceTable) {
  plugin::ProviderDef def = ambrix::Provider();
  struct Row {
    const char* name;
    plugin::Type type;
    bool required;
    const char* env;
    std::optional<std::string> fallback;
    const char* description;
  };
  // The rows stand in schema order, since they are compared by position. The environment fallbacks
  // are text, even for a number or a boolean; std::nullopt means that an attribute has none.
  const Row rows[] = {
      {"server", plugin::Type::String, true, "AMBRIX_SERVER", std::nullopt,
       "Ambrix server IP address."},
      {"username", plugin::Type::String, true, "AMBRIX_USERNAME", std::nullopt,
       "User to authenticate with Ambrix server."},
      {"password", plugin::Type::String, true, "AMBRIX_PASSWORD", std::nullopt,
       "Password to authenticate with Ambrix server."},
      {"ulex_version", plugin::Type::String, false, "ULEX_VERSION", "2.7",
       "ULEX Version of Ambrix server defaults to v2.7."},
      {"port", plugin::Type::String, false, "PORT", "443",
       "Port number used for connection for Ambrix Server."},
      {"sslmode", plugin::Type::Bool, false, "SSLMODE", "false",
       "If set, Ambrix client will permit unverifiable SSL certificates."},
      {"connect_timeout", plugin::Type::Int, false, "CONNECT_TIMEOUT", std::nullopt,
       "Maximum time for each request and its answer, in seconds; 60 when not specified. Zero "
       "or a negative value means no limit."},
      {"pool_connections", plugin::Type::Int, false, "POOL_CONNECTIONS", "10",
       "Number of idle connections to the Ambrix server kept open for reuse (not a limit on "
       "open connections). Zero keeps the HTTP client's default of 2; a negative value turns "
       "reuse off."},
  };
  // Has to stop the test on a mismatch, because the loop uses one index for both sequences.
  ASSERT_EQ(def.schema.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& a = def.schema[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(a.name, rows[i].name);
    EXPECT_EQ(a.type, rows[i].type);
    EXPECT_EQ(a.required, rows[i].required);
    // An attribute is either required or optional, so the second flag is derived from the first.
    EXPECT_EQ(a.optional, !rows[i].required);
    EXPECT_FALSE(a.computed);
    EXPECT_EQ(a.envVar, rows[i].env);
    EXPECT_EQ(a.envFallback, rows[i].fallback);
    EXPECT_EQ(a.description, rows[i].description);
    // The password is the only attribute marked sensitive; marking another, or dropping this mark,
    // fails here.
    EXPECT_EQ(a.sensitive, a.name == "password");
  }
  // Index 6 is connect_timeout. Its 60 is a typed default and not an environment fallback, which
  // is why its row above has std::nullopt.
  EXPECT_EQ(def.schema[6].defaultValue, plugin::Value(int64_t{60}));

  std::vector<std::string> names;
  for (const auto& [name, r] : def.resources) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"ambrix_a_record", "ambrix_cname_record",
                                             "ambrix_ip_allocation", "ambrix_ip_association",
                                             "ambrix_network", "ambrix_network_view",
                                             "ambrix_ptr_record"}));
  for (const auto& [name, r] : def.resources) {
    SCOPED_TRACE(name);
    // Each resource must supply all four operations, including those whose attributes mostly force
    // a replacement.
    EXPECT_TRUE(r.Create && r.Read && r.Update && r.Delete);
  }
}

// What an update cannot carry out forces a replacement instead; a view
// cannot be replaced at all.
TEST(ProviderSchema, ChangesTheUpdateCannotMakeForceAReplacement) {
  using Names = std::vector<std::string>;
  const Names dnsRecord = {"network_view_name", "vm_name", "cidr",  "zone",
                           "dns_view",          "ip_addr", "vm_id", "tenant_id"};
  // The attributes are listed in schema order. What is absent matters as much: vm_id and mac_addr
  // are not listed for an allocation, so a change to them is carried out in place and keeps the
  // address.
  const std::map<std::string, Names> expected = {
      {"ambrix_network_view", {"network_view_name", "tenant_id"}},
      {"ambrix_network",
       {"network_view_name", "network_name", "cidr", "tenant_id", "reserve_ip", "gateway"}},
      {"ambrix_ip_allocation",
       {"network_view_name", "vm_name", "cidr", "zone", "enable_dns", "dns_view", "ip_addr"}},
      {"ambrix_ip_association",
       {"network_view_name", "vm_name", "cidr", "ip_addr", "dns_view", "zone"}},
      {"ambrix_a_record", dnsRecord},
      {"ambrix_ptr_record", dnsRecord},
      {"ambrix_cname_record", {"zone", "dns_view", "canonical", "alias", "vm_id", "tenant_id"}},
  };
  plugin::ProviderDef def = ambrix::Provider();
  // With equal sizes and a lookup by at(), which throws for an unknown type, a resource cannot be
  // added without an entry here.
  ASSERT_EQ(def.resources.size(), expected.size());
  for (const auto& [type, r] : def.resources) {
    SCOPED_TRACE(type);
    Names marked;
    for (const auto& a : r.schema) {
      if (a.requiresReplace) marked.push_back(a.name);
    }
    EXPECT_EQ(marked, expected.at(type));
    // Only the view has a reason text. For it, a change to a listed attribute ends in an error
    // instead of a replacement.
    EXPECT_EQ(r.cannotReplaceReason.empty(), type != "ambrix_network_view");
  }
  // Attributes of the provider itself belong to no object, so none of them may ask for a
  // replacement.
  for (const auto& a : def.schema) EXPECT_FALSE(a.requiresReplace) << a.name;
}

TEST_F(ProviderConfigTest, DefaultsWhenOnlyTheRequiredAttributesAreGiven) {
  ASSERT_EQ(Configure(Minimal()), "");
  // Both must be set before they are dereferenced; an empty one would mean that the check was not
  // reached.
  ASSERT_TRUE(host_ && transport_);
  EXPECT_EQ(host_->Host, "ambrix.test");
  EXPECT_EQ(host_->Username, "admin");
  EXPECT_EQ(host_->Password, "pw");
  EXPECT_EQ(host_->Port, "443");
  EXPECT_EQ(host_->Version, "2.7");
  // The setting is inverted on its way to the transport: sslmode false means that the certificate
  // is verified.
  EXPECT_TRUE(transport_->SslVerify);
  EXPECT_FALSE(transport_->certPool.has_value());
  EXPECT_EQ(transport_->HttpRequestTimeout, 60);
  EXPECT_EQ(transport_->HttpPoolConnections, 10);
}

TEST_F(ProviderConfigTest, ConfigurationWinsOverEnvironmentWhichWinsOverFallback) {
  // Each variable gets a value unlike its fallback, such as 8443 against 443, so the result shows
  // which source was used.
  setenv("PORT", "8443", 1);
  setenv("ULEX_VERSION", "2.9", 1);
  setenv("SSLMODE", "true", 1);
  setenv("CONNECT_TIMEOUT", "5", 1);
  setenv("POOL_CONNECTIONS", "-1", 1);
  setenv("AMBRIX_PASSWORD", "from-env", 1);
  auto config = Minimal();
  config["port"] = Str("9443");
  // A zero is a given value, not a missing one, and has to win over the 5 from the environment.
  config["connect_timeout"] = Int(0);
  ASSERT_EQ(Configure(config), "");
  EXPECT_EQ(host_->Port, "9443");       // configuration
  EXPECT_EQ(host_->Password, "pw");     // configuration over a set variable
  EXPECT_EQ(host_->Version, "2.9");     // environment
  EXPECT_FALSE(transport_->SslVerify);  // SSLMODE=true: any certificate
  EXPECT_EQ(transport_->HttpRequestTimeout, 0);
  EXPECT_EQ(transport_->HttpPoolConnections, -1);
}

TEST_F(ProviderConfigTest, RequiredAttributesMayComeFromTheEnvironment) {
  setenv("AMBRIX_SERVER", "env.test", 1);
  setenv("AMBRIX_USERNAME", "envuser", 1);
  setenv("AMBRIX_PASSWORD", "envpw", 1);
  // With nothing configured, the check for required attributes must run after the environment has
  // been consulted, or this would fail.
  ASSERT_EQ(Configure({}), "");
  EXPECT_EQ(host_->Host, "env.test");
  EXPECT_EQ(host_->Username, "envuser");
  EXPECT_EQ(host_->Password, "envpw");
}

// The settings can be obtained in two ways, through the configure step and directly from the
// environment. The test requires both to give the same result, fallbacks included.
TEST_F(ProviderConfigTest, SettingsFromTheEnvironmentAreTheOnesConfigureUses) {
  setenv("AMBRIX_SERVER", "env.test", 1);
  setenv("AMBRIX_USERNAME", "envuser", 1);
  setenv("AMBRIX_PASSWORD", "envpw", 1);
  setenv("PORT", "8443", 1);
  setenv("SSLMODE", "", 1);  // empty: unset
  setenv("POOL_CONNECTIONS", "3", 1);
  ASSERT_EQ(Configure({}), "");
  absl::StatusOr<ambrix::ConnectionSettings> s = ambrix::ConnectionSettingsFromEnvironment();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->host.Host, host_->Host);
  EXPECT_EQ(s->host.Username, host_->Username);
  EXPECT_EQ(s->host.Password, host_->Password);
  EXPECT_EQ(s->host.Port, "8443");
  EXPECT_EQ(s->host.Version, host_->Version);
  EXPECT_TRUE(s->transport.SslVerify);
  // Neither side was given a timeout, so this compares the default that each of them applies.
  EXPECT_EQ(s->transport.HttpRequestTimeout, transport_->HttpRequestTimeout);
  EXPECT_EQ(s->transport.HttpPoolConnections, 3);
}

TEST_F(ProviderConfigTest, ConversionAndPresenceErrorsStopBeforeConfigure) {
  // This text cannot be converted to a boolean. The error has to name the variable, since the user
  // wrote nothing in the configuration that could be pointed to.
  setenv("SSLMODE", "maybe", 1);
  std::string err = Configure(Minimal());
  EXPECT_NE(err.find("SSLMODE"), std::string::npos) << err;
  // No recorded settings means that the provider's own configure step did not get as far as the
  // check.
  EXPECT_FALSE(host_.has_value());

  // Removed so that the second half fails for the missing attributes alone.
  unsetenv("SSLMODE");
  err = Configure({{"server", Str("ambrix.test")}});
  // Both missing attributes are reported in one go, so a user does not have to fix them one at a
  // time.
  EXPECT_NE(err.find("username"), std::string::npos) << err;
  EXPECT_NE(err.find("password"), std::string::npos) << err;
  EXPECT_FALSE(host_.has_value());
}

TEST_F(ProviderConfigTest, PortOrUsernameThatWouldMisdirectFailsBeforeAnythingIsSent) {
  auto fake = std::make_shared<testing_support::FakeRequestor>();
  // The real check, over a recording requestor.
  options_.newRequestor = [fake] { return fake; };
  options_.check = axclient::validateConnector;
  struct Case {
    const char* attribute;
    const char* value;
    const char* error;
  };
  // The expected text is put together around the value: for "0" it reads provider setting "port":
  // invalid port "0": a port is a decimal number from 1 to 65535.
  const std::string badPort = "\": a port is a decimal number from 1 to 65535";
  const std::string portError = "provider setting \"port\": invalid port \"";
  // A case without an error text of its own expects the port message. The numeric cases 0 and
  // 65536 lie just outside the range on either side, and " 443" shows that blanks are not trimmed.
  const Case cases[] = {
      {"port", "https", ""},
      {"port", "443@127.0.0.1:9502", ""},  // would send the credentials to another host
      {"port", "9502#", ""},               // would send every request to "/"
      {"port", "0", ""},
      {"port", "65536", ""},
      {"port", " 443", ""},
      {"username", "ad:min",
       "provider setting \"username\": a user name cannot contain \":\", which separates it "
       "from the password in HTTP basic authentication"},
  };
  for (const Case& c : cases) {
    auto config = Minimal();
    config[c.attribute] = Str(c.value);
    const std::string want = *c.error ? std::string(c.error) : portError + c.value + badPort;
    EXPECT_EQ(Configure(config), want);
    // The requestor is shared, so this holds for all cases up to this one: a bad setting is
    // refused before the first request.
    EXPECT_TRUE(fake->Requests().empty()) << c.value;
  }
  auto config = Minimal();
  // The highest valid port passes. The request recorded for it also proves that the requestor is
  // really in use, which gives the empty lists above their meaning.
  config["port"] = Str("65535");
  EXPECT_EQ(Configure(config), "");
  EXPECT_FALSE(fake->Requests().empty());
}

TEST_F(ProviderConfigTest, CheckErrorIsReturnedUnchanged) {
  const std::string rejection = "ULEX request error: 401('Unauthorized')\nContents:\nno\n";
  // The check fails with a code of its own choosing, so the test can see that the code and the
  // text are both handed on as they are.
  options_.check = [&](const axclient::Connector&) { return absl::UnavailableError(rejection); };
  EXPECT_EQ(Configure(Minimal()), rejection);
  ASSERT_EQ(last_.error_details_size(), 1);
  EXPECT_EQ(last_.error_details(0).code(), static_cast<int>(absl::StatusCode::kUnavailable));
  // An unavailable appliance says nothing about the credentials, so no hint is added.
  EXPECT_EQ(last_.error_details(0).hint(), "");
}

// The host acts on the code and shows the hint; the text stays the appliance's.
TEST_F(ProviderConfigTest, ARefusedLoginCarriesItsCodeAndWhereTheCredentialsAreSet) {
  auto fake = std::make_shared<testing_support::FakeRequestor>();
  options_.newRequestor = [fake] { return fake; };
  options_.check = axclient::validateConnector;
  const std::string rejection = "ULEX request error: 401('Unauthorized')\nContents:\nno\n";
  // Makes the requestor answer the login with this error. It is the same text as in the test
  // before, but here the real check sees it and has to derive the code from it.
  fake->ThenFail(rejection);
  EXPECT_EQ(Configure(Minimal()), rejection);
  ASSERT_EQ(last_.error_details_size(), 1);
  // The 401 becomes the code for a refused login, so a caller can react to it without searching
  // the text.
  EXPECT_EQ(last_.error_details(0).code(), static_cast<int>(absl::StatusCode::kUnauthenticated));
  // The hint travels apart from the error, which stays equal to the appliance's answer, and names
  // both places where the credentials can be set.
  EXPECT_EQ(last_.error_details(0).hint(),
            "The appliance refused the user name or password: check the provider settings "
            "\"username\" and \"password\" (or AMBRIX_USERNAME and AMBRIX_PASSWORD in the "
            "environment).");
}

}  // namespace
