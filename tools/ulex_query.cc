// ulex-query: looks at an appliance from the shell. Runs one read-only query (grid data or a
// listing of objects) and prints the answer list as JSON on standard output. Connection settings
// come from the provider's environment variables, read by the provider's own code.
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambrix/provider.h"
#include "ambrix_version.h"
#include "axclient/connector.h"
#include "axclient/error.h"
#include "axclient/object_manager.h"

namespace {

using axclient::Json;

constexpr const char* kUsage =
    "usage: ulex-query COMMAND [ARG...] [--tenant ID]\n"
    "\n"
    "Commands:\n"
    "  members                    list the grid members\n"
    "  grid                       show the grid and its time settings\n"
    "  capacity [NAME]            show the capacity report (of member NAME)\n"
    "  upgrade-status TYPE        show the upgrade status of the given type\n"
    "  network-views              list the network views\n"
    "  networks VIEW              list the networks of a network view\n"
    "  fixed-addresses VIEW CIDR  list the fixed addresses of a network\n"
    "  host-records VIEW CIDR     list the host records with an address in a network\n"
    "  a-records ZONE DNSVIEW     list the A records of a zone\n"
    "  ptr-records ZONE DNSVIEW   list the PTR records of a (reverse) zone\n"
    "  cname-records ZONE DNSVIEW list the CNAME records of a zone\n"
    "\n"
    "Options:\n"
    "  --tenant ID           listings only: objects whose \"Tenant ID\" attribute is ID\n"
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

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  size_t minArgs, maxArgs;
  bool listing;  // takes --tenant
  // Runs the query and returns the answer list as JSON; every call only reads.
  std::function<absl::StatusOr<Json>(const axclient::ObjectManager&, const Args&,
                                     const std::string& tenant)>
      run;
};

template <class T>
absl::StatusOr<Json> toJsonList(const absl::StatusOr<std::vector<T>>& result) {
  if (!result.ok()) return result.status();
  Json list = Json::array();
  for (const T& item : *result) list.push_back(item.ToJson());
  return list;
}

using M = const axclient::ObjectManager&;
using T = const std::string&;

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"members", 0, 0, false, [](M m, const Args&, T) { return toJsonList(m.GetAllMembers()); }},
      {"grid", 0, 0, false, [](M m, const Args&, T) { return toJsonList(m.GetGridInfo()); }},
      {"capacity", 0, 1, false,
       [](M m, const Args& a, T) {
         return toJsonList(m.GetCapacityReport(a.empty() ? "" : a[0]));
       }},
      {"upgrade-status", 1, 1, false,
       [](M m, const Args& a, T) { return toJsonList(m.GetUpgradeStatus(a[0])); }},
      {"network-views", 0, 0, true,
       [](M m, const Args&, T t) { return toJsonList(m.ListNetworkViews(t)); }},
      {"networks", 1, 1, true,
       [](M m, const Args& a, T t) { return toJsonList(m.ListNetworks(a[0], t)); }},
      {"fixed-addresses", 2, 2, true,
       [](M m, const Args& a, T t) { return toJsonList(m.ListFixedAddresses(a[0], a[1], t)); }},
      {"host-records", 2, 2, true,
       [](M m, const Args& a, T t) { return toJsonList(m.ListHostRecords(a[0], a[1], t)); }},
      {"a-records", 2, 2, true,
       [](M m, const Args& a, T t) { return toJsonList(m.ListARecords(a[0], a[1], t)); }},
      {"ptr-records", 2, 2, true,
       [](M m, const Args& a, T t) { return toJsonList(m.ListPTRRecords(a[0], a[1], t)); }},
      {"cname-records", 2, 2, true,
       [](M m, const Args& a, T t) { return toJsonList(m.ListCNAMERecords(a[0], a[1], t)); }},
  };
  return table;
}

const Command* findCommand(const std::string& name) {
  for (const Command& c : commands())
    if (name == c.name) return &c;
  return nullptr;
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
  Args operands;
  std::optional<std::string> tenant;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--tenant") {
      operands.push_back(args[i]);
      continue;
    }
    if (!cmd->listing) return fail(std::string(cmd->name) + " takes no --tenant\n" + kUsage);
    if (tenant || i + 1 >= args.size() || args[i + 1].empty())
      return fail(std::string("--tenant needs one ID\n") + kUsage);
    tenant = args[++i];
  }
  if (operands.size() > cmd->maxArgs) return fail(std::string("too many arguments\n") + kUsage);
  if (operands.size() < cmd->minArgs) {
    return fail(std::string(cmd->name) +
                (cmd->minArgs == 1 ? " needs an argument\n"
                                   : " needs " + std::to_string(cmd->minArgs) + " arguments\n") +
                kUsage);
  }

  // Read by the provider's own code, so both take the same variables the
  // same way. Its errors never quote the password.
  absl::StatusOr<ambrix::ConnectionSettings> settings = ambrix::ConnectionSettingsFromEnvironment();
  if (!settings.ok()) return fail(std::string(settings.status().message()));
  auto [connector, connErr] = axclient::NewConnector(
      settings->host, settings->transport, std::make_shared<axclient::UlexRequestBuilder>(),
      std::make_shared<axclient::UlexHttpRequestor>());
  if (!connErr.ok()) return fail(std::string(connErr.message()));

  axclient::ObjectManager mgr = axclient::NewObjectManager(connector.get(), "Veldmark", "");
  absl::StatusOr<Json> answer = cmd->run(mgr, operands, tenant.value_or(""));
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
