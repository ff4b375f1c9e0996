// ulex-query: looks at an appliance from the shell. Runs one grid query and
// prints the answer list as JSON on standard output. Connection settings come
// from the same environment variables as the provider.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambrix_version.h"
#include "axclient/connector.h"
#include "axclient/error.h"
#include "axclient/object_manager.h"

namespace {

using axclient::Json;

constexpr const char* kUsage =
    "usage: ulex-query COMMAND [ARG]\n"
    "\n"
    "Commands:\n"
    "  members               list the grid members\n"
    "  grid                  show the grid and its time settings\n"
    "  capacity [NAME]       show the capacity report (of member NAME)\n"
    "  upgrade-status TYPE   show the upgrade status of the given type\n"
    "\n"
    "Options:\n"
    "  --help                show this text\n"
    "  --version             show the version\n"
    "\n"
    "Environment:\n"
    "  AMBRIX_SERVER         appliance host name or address (required)\n"
    "  AMBRIX_USERNAME       user name (required)\n"
    "  AMBRIX_PASSWORD       password (required)\n"
    "  ULEX_VERSION          interface version (default 2.7)\n"
    "  PORT                  HTTPS port (default 443)\n"
    "  SSLMODE               true: accept unverifiable certificates (default false)\n"
    "  CONNECT_TIMEOUT       seconds per request, 0: no limit (default 60)\n"
    "  POOL_CONNECTIONS      idle connections kept (default 10)\n"
    "  SSL_CERT_FILE         CA certificates to verify the appliance with\n";

enum class Arg { None, Optional, Required };

struct Command {
  const char* name;
  Arg arg;
  // Runs the query and returns the answer list as JSON.
  std::function<absl::StatusOr<Json>(const axclient::ObjectManager&, const std::string&)> run;
};

template <class T>
absl::StatusOr<Json> toJsonList(const absl::StatusOr<std::vector<T>>& result) {
  if (!result.ok()) return result.status();
  Json list = Json::array();
  for (const T& item : *result) list.push_back(item.ToJson());
  return list;
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"members", Arg::None,
       [](const axclient::ObjectManager& m, const std::string&) {
         return toJsonList(m.GetAllMembers());
       }},
      {"grid", Arg::None,
       [](const axclient::ObjectManager& m, const std::string&) {
         return toJsonList(m.GetGridInfo());
       }},
      {"capacity", Arg::Optional,
       [](const axclient::ObjectManager& m, const std::string& name) {
         return toJsonList(m.GetCapacityReport(name));
       }},
      {"upgrade-status", Arg::Required,
       [](const axclient::ObjectManager& m, const std::string& type) {
         return toJsonList(m.GetUpgradeStatus(type));
       }},
  };
  return table;
}

const Command* findCommand(const std::string& name) {
  for (const Command& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The boolean spellings the provider's configuration accepts.
std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::optional<int64_t> parseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

struct Settings {
  axclient::HostConfig host;
  axclient::TransportConfig transport;
};

// Reads the connection settings; the error never carries the password.
absl::StatusOr<Settings> readSettings() {
  Settings s;
  struct Required {
    const char* var;
    std::string* into;
  };
  for (const Required& r :
       {Required{"AMBRIX_SERVER", &s.host.Host}, Required{"AMBRIX_USERNAME", &s.host.Username},
        Required{"AMBRIX_PASSWORD", &s.host.Password}}) {
    std::optional<std::string> v = env(r.var);
    if (!v) return absl::InvalidArgumentError(std::string(r.var) + " is not set");
    *r.into = *v;
  }
  s.host.Version = env("ULEX_VERSION").value_or("2.7");
  s.host.Port = env("PORT").value_or("443");

  const std::string sslmode = env("SSLMODE").value_or("false");
  std::optional<bool> acceptAny = parseBool(sslmode);
  if (!acceptAny) return absl::InvalidArgumentError("SSLMODE: not a boolean: \"" + sslmode + "\"");
  s.transport.SslVerify = !*acceptAny;

  const std::string timeout = env("CONNECT_TIMEOUT").value_or("60");
  std::optional<int64_t> seconds = parseInt(timeout);
  if (!seconds) {
    return absl::InvalidArgumentError("CONNECT_TIMEOUT: not an integer: \"" + timeout + "\"");
  }
  s.transport.HttpRequestTimeout = *seconds;

  const std::string pool = env("POOL_CONNECTIONS").value_or("10");
  std::optional<int64_t> idle = parseInt(pool);
  if (!idle || *idle < INT32_MIN || *idle > INT32_MAX)
    return absl::InvalidArgumentError("POOL_CONNECTIONS: not an integer: \"" + pool + "\"");
  s.transport.HttpPoolConnections = static_cast<int>(*idle);
  return s;
}

int fail(const std::string& message) {
  std::cerr << "ulex-query: " << message;
  if (message.empty() || message.back() != '\n') std::cerr << "\n";
  return 1;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return fail(std::string("no command given\n") + kUsage);
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << "ulex-query " << AMBRIX_VERSION << "\n";
    return 0;
  }
  const Command* cmd = findCommand(args[0]);
  if (cmd == nullptr) return fail("unknown command \"" + args[0] + "\"\n" + kUsage);
  const size_t maxArgs = cmd->arg == Arg::None ? 1 : 2;
  if (args.size() > maxArgs) return fail(std::string("too many arguments\n") + kUsage);
  if (cmd->arg == Arg::Required && args.size() < 2)
    return fail(std::string(cmd->name) + " needs an argument\n" + kUsage);
  const std::string arg = args.size() > 1 ? args[1] : "";

  absl::StatusOr<Settings> settings = readSettings();
  if (!settings.ok()) return fail(std::string(settings.status().message()));
  auto [connector, connErr] = axclient::NewConnector(
      settings->host, settings->transport, std::make_shared<axclient::UlexRequestBuilder>(),
      std::make_shared<axclient::UlexHttpRequestor>());
  if (!connErr.ok()) return fail(std::string(connErr.message()));

  axclient::ObjectManager mgr = axclient::NewObjectManager(connector.get(), "Veldmark", "");
  absl::StatusOr<Json> answer = cmd->run(mgr, arg);
  if (!answer.ok()) return fail(std::string(answer.status().message()));
  std::cout << answer->dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
