// The provider definition: configuration schema, resource table and the
// configure callback that turns one configuration into the shared Connector.
#include "ambrix/provider.h"

#include <any>
#include <chrono>
#include <limits>
#include <memory>

#include "ambrix/resources.h"
#include "ambrix_version.h"
#include "axclient/connector.h"
#include "error_details.h"
#include "plugin/engine.h"
#include "send_counter.h"

namespace ambrix {

// Turns the provider settings into one shared Connector and publishes the table of resources that
// use it. Provider assembles the definition; its configure callback has ConnectionSettingsOf read
// and check the settings, builds the Connector and returns it inside a plugin::Meta. Resource
// callbacks later pass that Meta to newManager, which gets the Connector back through
// connectorFrom and builds an ObjectManager for one tenant. Configure must therefore have
// succeeded before a resource callback can reach the appliance.
const axclient::Connector* connectorFrom(const plugin::Meta& meta) {
  // The pointer form of any_cast gives null instead of throwing when the Meta is empty or holds
  // another type. The match is exact, so providerConfigure must store precisely this shared_ptr
  // type or the lookup fails.
  const auto* held = std::any_cast<std::shared_ptr<axclient::Connector>>(&meta);
  return held ? held->get() : nullptr;
}

absl::StatusOr<axclient::ObjectManager> newManager(const plugin::Meta& meta, std::string tenantID) {
  // The pointer is borrowed: ownership stays with the Meta, which has to outlive the use made of
  // it here.
  const axclient::Connector* connector = connectorFrom(meta);
  if (!connector) return absl::FailedPreconditionError("provider is not configured");
  return axclient::NewObjectManager(connector, kCmpType, std::move(tenantID));
}

namespace {

using plugin::Attribute;

// Where a refused login is mended; the host shows it once beside the error.
constexpr const char* kCredentialsHint =
    "The appliance refused the user name or password: check the provider settings \"username\" "
    "and \"password\" (or AMBRIX_USERNAME and AMBRIX_PASSWORD in the environment).";

// Serves both the definition given to the host and ConnectionSettingsFromEnvironment, so names,
// variables and defaults are the same on both paths.
plugin::Schema providerSchema() {
  return {
      Attribute::String("server")
          .Required()
          .EnvDefault("AMBRIX_SERVER")
          .Endpoint()
          .Describe("Ambrix server IP address."),
      Attribute::String("username")
          .Required()
          .EnvDefault("AMBRIX_USERNAME")
          .Describe("User to authenticate with Ambrix server."),
      // Sensitive: the host never shows it and the framework never quotes it.
      Attribute::String("password")
          .Required()
          .Sensitive()
          .EnvDefault("AMBRIX_PASSWORD")
          .Describe("Password to authenticate with Ambrix server."),
      Attribute::String("ulex_version")
          .Optional()
          .EnvDefault("ULEX_VERSION", "2.7")
          .Describe("ULEX Version of Ambrix server defaults to v2.7."),
      Attribute::String("port")
          .Optional()
          .EnvDefault("PORT", "443")
          .Endpoint()
          .Describe("Port number used for connection for Ambrix Server."),
      Attribute::Bool("sslmode")
          .Optional()
          .EnvDefault("SSLMODE", "false")
          .Describe("If set, Ambrix client will permit unverifiable SSL certificates."),
      Attribute::Int("connect_timeout")
          .Optional()
          .EnvDefault("CONNECT_TIMEOUT")
          .Default(int64_t{60})
          .Describe("Maximum time for each request and its answer, in seconds; 60 when not "
                    "specified. Zero or a negative value means no limit."),
      Attribute::Int("pool_connections")
          .Optional()
          .EnvDefault("POOL_CONNECTIONS", "10")
          .Describe("Number of idle connections to the Ambrix server kept open for reuse (not a "
                    "limit on open connections). Zero keeps the HTTP client's default of 2; a "
                    "negative value turns reuse off."),
  };
}

// Saturates instead of casting: with a 32-bit int, 3000000000 becomes 2147483647, where a plain
// cast would wrap to -1294967296 and so turn connection reuse off.
int clampToInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// T has to be exactly one of the types a Value can hold, so callers spell it out: a bare 0 or ""
// as fallback would deduce int or const char* instead.
template <class T>
T valueOr(const plugin::Value& v, T fallback) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  return fallback;
}

// Settings that would send the request or the credentials somewhere other
// than meant: refused before anything is sent.
absl::Status checkConnectionSettings(const std::string& port, const std::string& username) {
  if (absl::Status err = axclient::CheckPort(port); !err.ok()) {
    return absl::InvalidArgumentError("provider setting \"port\": " + std::string(err.message()));
  }
  // Basic authentication splits at the first colon: user "ops:eu" with password "x" would travel
  // as "ops:eu:x" and be read as user "ops" with password "eu:x". A colon in the password does no
  // harm, so the password is not checked.
  if (username.find(':') != std::string::npos) {
    return absl::InvalidArgumentError(
        "provider setting \"username\": a user name cannot contain \":\", which separates it "
        "from the password in HTTP basic authentication");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ConnectionSettings> ConnectionSettingsOf(plugin::ResourceData& d) {
  // Read in a fixed order; an unset attribute yields its type's empty value.
  const int64_t connectTimeout = valueOr<int64_t>(d.GetOk("connect_timeout").value, 0);
  ConnectionSettings s;
  s.host.Host = valueOr<std::string>(d.GetOk("server").value, "");
  s.host.Port = valueOr<std::string>(d.GetOk("port").value, "");
  s.host.Username = valueOr<std::string>(d.GetOk("username").value, "");
  s.host.Password = valueOr<std::string>(d.GetOk("password").value, "");
  s.host.Version = valueOr<std::string>(d.GetOk("ulex_version").value, "");
  const bool sslmode = valueOr<bool>(d.GetOk("sslmode").value, false);
  const int64_t poolConnections = valueOr<int64_t>(d.GetOk("pool_connections").value, 0);

  // Runs before the settings are returned, so neither caller can go on with a refused port or user
  // name.
  if (absl::Status err = checkConnectionSettings(s.host.Port, s.host.Username); !err.ok()) {
    return err;
  }
  // The sense is inverted: sslmode true permits unverifiable certificates. An unset value falls
  // back to false, which leaves verification on.
  s.transport.SslVerify = !sslmode;
  s.transport.HttpRequestTimeout = connectTimeout;
  s.transport.HttpPoolConnections = clampToInt(poolConnections);
  return s;
}

absl::StatusOr<ConnectionSettings> ConnectionSettingsFromEnvironment() {
  const plugin::Schema schema = providerSchema();
  absl::StatusOr<plugin::Values> values = plugin::ValuesFromEnvironment(schema);
  if (!values.ok()) return values.status();
  // The ResourceData is given the address of the local schema, which must stay alive until the
  // settings have been read out.
  plugin::ResourceData d(&schema, *std::move(values), "");
  return ConnectionSettingsOf(d);
}

absl::StatusOr<plugin::Meta> providerConfigure(plugin::ResourceData& d,
                                               const ConnectorOptions& options) {
  absl::StatusOr<ConnectionSettings> s = ConnectionSettingsOf(d);
  if (!s.ok()) return s.status();
  // The counter wraps whichever requestor is in use and is kept here as well as handed to the
  // Connector, so that its count can still be read after a failure.
  auto requestor = std::make_shared<SendCounter>(
      options.newRequestor ? options.newRequestor()
                           : std::make_shared<axclient::UlexHttpRequestor>());
  // A steady clock keeps changes of the system time out of the elapsed time.
  const auto started = std::chrono::steady_clock::now();
  auto [connector, err] = axclient::NewConnector(s->host, s->transport,
                                                 std::make_shared<axclient::UlexRequestBuilder>(),
                                                 requestor, options.check);
  // Has to come before the general branch, which would also catch a refused login and return it
  // without the credentials hint.
  if (absl::IsUnauthenticated(err)) return plugin::WithHint(err, kCredentialsHint);
  if (!err.ok()) {
    // The duration is cut to whole seconds: 2.9 seconds are reported as 2.
    const CheckTally tally{requestor->Sends(), std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - started)};
    return Explained(err, s->host, s->transport, &tally);
  }
  return plugin::Meta(std::move(connector));
}

plugin::ProviderDef Provider(ConnectorOptions options) {
  plugin::ProviderDef def;
  def.schema = providerSchema();
  def.version = AMBRIX_VERSION;
  def.name = "ambrix";
  plugin::Resource view = resourceNetworkView();
  // Wrapped before the loop below, so that Explaining goes around the finished Create of this
  // resource too.
  view.Create = NetworkViewCreateNamingImport(std::move(view.Create));
  def.resources.emplace("ambrix_network_view", std::move(view));
  def.resources.emplace("ambrix_network", resourceNetwork());
  def.resources.emplace("ambrix_ip_allocation", resourceIPAllocation());
  def.resources.emplace("ambrix_ip_association", resourceIPAssociation());
  def.resources.emplace("ambrix_a_record", resourceARecord());
  def.resources.emplace("ambrix_ptr_record", resourcePTRRecord());
  def.resources.emplace("ambrix_cname_record", resourceCNAMERecord());
  // Runs after the table is filled: a resource added below this loop would miss the wrapping.
  for (auto& [type, resource] : def.resources) resource = Explaining(std::move(resource));
  // The options move into the callback because the host calls it after Provider has returned.
  def.configure = [options = std::move(options)](plugin::ResourceData& d) {
    return providerConfigure(d, options);
  };
  def.cancel = axclient::CancelTransfers;
  return def;
}

}  // namespace ambrix
