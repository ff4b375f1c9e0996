// ulex-query: looks at an appliance from the shell. Runs one read-only query (grid data, a
// listing of objects, or the objects no state holds) and prints the answer on standard output.
// Connection settings come from the provider's environment variables, read by the provider's
// own code.
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambrix/provider.h"
#include "ambrix_version.h"
#include "axclient/connector.h"
#include "axclient/error.h"
#include "axclient/logger.h"
#include "axclient/object_manager.h"
#include "host/base/terminal_text.h"
#include "host/state/state.h"
#include "intent_match.h"
#include "orphans.h"
#include "tools/state_ids.h"

namespace {

using axclient::Json;

constexpr const char* kCmpType = "Veldmark";

// What the host prints after a refused login, so both point to the same settings.
constexpr const char* kCredentialsHint =
    "The appliance refused the user name or password: check the provider settings \"username\" "
    "and \"password\" (or AMBRIX_USERNAME and AMBRIX_PASSWORD in the environment).";

// The exit status of orphans when it found some.
constexpr int kOrphansFound = 3;

constexpr const char* kEnvironment =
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

struct Option {
  const char* name;   // "--tenant"
  const char* value;  // "ID"
  const char* help;
};

const Option kTenant = {"--tenant", "ID", "only objects whose \"Tenant ID\" attribute is ID"};
const Option kState = {"--state", "FILE", "the host's state file (required)"};

// What a command is given: its operands and the options it takes, by name.
struct Call {
  const axclient::Connector& connector;
  const axclient::ObjectManager& manager;
  Args operands;
  std::map<std::string, std::string> options;

  std::string option(const char* name) const {
    auto it = options.find(name);
    return it == options.end() ? "" : it->second;
  }
};

// What a command prints on standard output, and the exit status after it.
struct Printed {
  std::string text;
  int status = 0;
};

struct Command {
  const char* name;
  const char* operands;  // as the usage shows them
  const char* summary;
  size_t minArgs, maxArgs;
  std::vector<Option> options;
  std::vector<std::string> required;  // options that must be given
  // Runs the query; every call only reads.
  std::function<absl::StatusOr<Printed>(const Call&)> run;
};

// A message of several lines made safe for a terminal as plugin-host shows
// text (host::ShowText), its line ends kept.
std::string showLines(std::string_view text) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    out += host::ShowText(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

template <class T>
absl::StatusOr<Printed> toJsonList(const absl::StatusOr<std::vector<T>>& result) {
  if (!result.ok()) return result.status();
  Json list = Json::array();
  for (const T& item : *result) list.push_back(item.ToJson());
  return Printed{list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"};
}

// One line per orphan: its kind, reference and name, which the appliance may
// hold anything in; then the import line of each orphan that an open intent
// of the state matches.
absl::StatusOr<Printed> orphans(const Call& c) {
  const std::string path = c.option("--state");
  absl::StatusOr<std::set<std::string>> held = ulexquery::ReadStateIds(path);
  if (!held.ok()) return held.status();
  absl::StatusOr<host::State> state = host::LoadState(path);
  if (!state.ok()) return state.status();
  absl::StatusOr<std::vector<ulexquery::Orphan>> found =
      ulexquery::FindOrphans(c.connector, kCmpType, c.option("--tenant"), *held);
  if (!found.ok()) return found.status();
  Printed out;
  for (const ulexquery::Orphan& o : *found) {
    out.text += host::ShowText(o.kind + " " + o.ref + " " + o.name) + "\n";
  }
  for (const ulexquery::ImportLine& l : ulexquery::MatchIntents(state->intents, *found)) {
    out.text += host::ShowText("plugin-host import " + l.address + " " + l.id) + "\n";
  }
  if (!found->empty()) out.status = kOrphansFound;
  return out;
}

using C = const Call&;

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"members",
       "",
       "list the grid members",
       0,
       0,
       {},
       {},
       [](C c) { return toJsonList(c.manager.GetAllMembers()); }},
      {"grid",
       "",
       "show the grid and its time settings",
       0,
       0,
       {},
       {},
       [](C c) { return toJsonList(c.manager.GetGridInfo()); }},
      {"capacity",
       "[NAME]",
       "show the capacity report (of member NAME)",
       0,
       1,
       {},
       {},
       [](C c) {
         return toJsonList(c.manager.GetCapacityReport(c.operands.empty() ? "" : c.operands[0]));
       }},
      {"upgrade-status",
       "TYPE",
       "show the upgrade status of the given type",
       1,
       1,
       {},
       {},
       [](C c) { return toJsonList(c.manager.GetUpgradeStatus(c.operands[0])); }},
      {"network-views",
       "",
       "list the network views",
       0,
       0,
       {kTenant},
       {},
       [](C c) { return toJsonList(c.manager.ListNetworkViews(c.option("--tenant"))); }},
      {"networks",
       "VIEW",
       "list the networks of a network view",
       1,
       1,
       {kTenant},
       {},
       [](C c) { return toJsonList(c.manager.ListNetworks(c.operands[0], c.option("--tenant"))); }},
      {"fixed-addresses",
       "VIEW CIDR",
       "list the fixed addresses of a network",
       2,
       2,
       {kTenant},
       {},
       [](C c) {
         return toJsonList(
             c.manager.ListFixedAddresses(c.operands[0], c.operands[1], c.option("--tenant")));
       }},
      {"host-records",
       "VIEW CIDR",
       "list the host records with an address in a network",
       2,
       2,
       {kTenant},
       {},
       [](C c) {
         return toJsonList(
             c.manager.ListHostRecords(c.operands[0], c.operands[1], c.option("--tenant")));
       }},
      {"a-records",
       "ZONE DNSVIEW",
       "list the A records of a zone",
       2,
       2,
       {kTenant},
       {},
       [](C c) {
         return toJsonList(
             c.manager.ListARecords(c.operands[0], c.operands[1], c.option("--tenant")));
       }},
      {"ptr-records",
       "ZONE DNSVIEW",
       "list the PTR records of a (reverse) zone",
       2,
       2,
       {kTenant},
       {},
       [](C c) {
         return toJsonList(
             c.manager.ListPTRRecords(c.operands[0], c.operands[1], c.option("--tenant")));
       }},
      {"cname-records",
       "ZONE DNSVIEW",
       "list the CNAME records of a zone",
       2,
       2,
       {kTenant},
       {},
       [](C c) {
         return toJsonList(
             c.manager.ListCNAMERecords(c.operands[0], c.operands[1], c.option("--tenant")));
       }},
      {"orphans",
       "--state FILE",
       "list the provider's objects that no resource in the state holds",
       0,
       0,
       {kState, kTenant},
       {"--state"},
       orphans},
  };
  return table;
}

const Command* findCommand(const std::string& name) {
  for (const Command& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

std::string synopsis(const Command& c) {
  std::string s = c.name;
  if (*c.operands != '\0') s += std::string(" ") + c.operands;
  return s;
}

std::string usage() {
  std::string text = "usage: ulex-query COMMAND [ARG...] [OPTION...]\n\nCommands:\n";
  for (const Command& c : commands()) {
    std::string line = "  " + synopsis(c);
    line.resize(std::max<size_t>(line.size() + 1, 29), ' ');
    text += line + c.summary + "\n";
  }
  text +=
      "\nOptions:\n"
      "  --tenant ID           listings and orphans: objects whose \"Tenant ID\" attribute is ID\n"
      "  --state FILE          orphans: the host's state file\n"
      "  --help                show this text (after a command: that command's usage)\n"
      "  --version             show the version\n"
      "  --                    what follows is an argument, even when it starts with \"-\"\n"
      "\n"
      "Exit status: 0 done, 1 failed, 3 orphans found some.\n\n";
  return text + kEnvironment;
}

std::string usage(const Command& c) {
  std::string text = "usage: ulex-query " + synopsis(c);
  for (const Option& o : c.options) {
    if (std::find(c.required.begin(), c.required.end(), o.name) == c.required.end()) {
      text += std::string(" [") + o.name + " " + o.value + "]";
    }
  }
  text += std::string("\n\n") + c.summary + "\n\nOptions:\n";
  for (const Option& o : c.options) {
    std::string line = std::string("  ") + o.name + " " + o.value;
    line.resize(std::max<size_t>(line.size() + 1, 16), ' ');
    text += line + o.help + "\n";
  }
  text += "  --help        show this text\n\nConnection settings: see ulex-query --help.\n";
  return text;
}

// Prints the message (and after it the usage, when given) on standard error. The message may
// quote the appliance or the command line.
int fail(const std::string& message, const std::string& usageText = "") {
  std::cerr << "ulex-query: " << showLines(message);
  if (message.empty() || message.back() != '\n') std::cerr << "\n";
  std::cerr << usageText;
  return 1;
}

// An error from the appliance or the settings, printed once; a refused
// login is followed by where the credentials come from.
int failWith(const absl::Status& err) {
  int status = fail(std::string(err.message()));
  if (absl::IsUnauthenticated(err)) std::cerr << kCredentialsHint << "\n";
  return status;
}

bool looksLikeOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The operands and options of a command line after its command word. Sets
// help when the command's usage was asked for; an error text otherwise.
std::optional<std::string> parseCall(const Command& cmd, const Args& args, Args& operands,
                                     std::map<std::string, std::string>& options, bool& help) {
  bool onlyOperands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyOperands || !looksLikeOption(arg)) {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyOperands = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      help = true;
      return std::nullopt;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    auto known = std::find_if(cmd.options.begin(), cmd.options.end(),
                              [&](const Option& o) { return name == o.name; });
    if (known == cmd.options.end()) {
      return std::string(cmd.name) + " takes no option " + name;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !looksLikeOption(args[i + 1])) {
      value = args[++i];
    }
    if (value.empty()) return name + " needs one " + known->value;
    if (!options.emplace(name, value).second) return name + " is given twice";
  }
  for (const std::string& name : cmd.required) {
    if (options.count(name) == 0) return std::string(cmd.name) + " needs " + name;
  }
  if (operands.size() > cmd.maxArgs) return std::string("too many arguments");
  if (operands.size() < cmd.minArgs) {
    return std::string(cmd.name) + (cmd.minArgs == 1
                                        ? " needs an argument"
                                        : " needs " + std::to_string(cmd.minArgs) + " arguments");
  }
  return std::nullopt;
}

int run(const Args& args) {
  if (args.empty()) return fail("no command given", usage());
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << usage();
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << "ulex-query " << AMBRIX_VERSION << "\n";
    return 0;
  }
  const Command* cmd = findCommand(args[0]);
  if (cmd == nullptr) return fail("unknown command \"" + args[0] + "\"", usage());
  Args operands;
  std::map<std::string, std::string> options;
  bool help = false;
  if (auto bad = parseCall(*cmd, Args(args.begin() + 1, args.end()), operands, options, help)) {
    return fail(*bad, usage(*cmd));
  }
  if (help) {
    std::cout << usage(*cmd);
    return 0;
  }

  // Read by the provider's own code, so both take the same variables the
  // same way. Its errors never quote the password.
  absl::StatusOr<ambrix::ConnectionSettings> settings = ambrix::ConnectionSettingsFromEnvironment();
  if (!settings.ok()) return failWith(settings.status());
  // Every error comes back as a value and is printed once below; the
  // library's own log lines would repeat it.
  axclient::SetLogEnabled(false);
  auto [connector, connErr] = axclient::NewConnector(
      settings->host, settings->transport, std::make_shared<axclient::UlexRequestBuilder>(),
      std::make_shared<axclient::UlexHttpRequestor>());
  if (!connErr.ok()) return failWith(connErr);

  axclient::ObjectManager mgr = axclient::NewObjectManager(connector.get(), kCmpType, "");
  absl::StatusOr<Printed> answer =
      cmd->run(Call{*connector, mgr, std::move(operands), std::move(options)});
  if (!answer.ok()) return failWith(answer.status());
  std::cout << answer->text;
  return answer->status;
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
