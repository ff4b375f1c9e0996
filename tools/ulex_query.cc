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
#include "cmdline/conventions.h"
#include "cmdline/declare.h"
#include "cmdline/help_layout.h"
#include "cmdline/parse.h"
#include "cmdline/reply.h"
#include "host/base/terminal_text.h"
#include "host/state/state.h"
#include "intent_match.h"
#include "orphans.h"
#include "tools/state_ids.h"

namespace {

using axclient::Json;

// The ownership value that orphans searches for and that the object manager is built with. It has
// to match what the provider writes on its objects, or the search finds none of them.
constexpr const char* kCmpType = "Veldmark";

// What the host prints after a refused login, so both point to the same settings.
constexpr const char* kCredentialsHint =
    "The appliance refused the user name or password: check the provider settings \"username\" "
    "and \"password\" (or AMBRIX_USERNAME and AMBRIX_PASSWORD in the environment).";

// The exit status of orphans when it found some.
constexpr int kOrphansFound = 3;

// Appended to the general usage only; a command's own usage refers the reader to it instead.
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

// An option a command takes, always with a value. The name includes its dashes and is the key
// under which parseCall stores the value and Call::option looks it up.
struct Option {
  const char* name;   // "--tenant"
  const char* value;  // "ID"
  const char* help;
};

const Option kTenant = {"--tenant", "ID", "only objects whose \"Tenant ID\" attribute is ID"};
const Option kState = {"--state", "FILE", "the host's state file (required)"};

// What a command is given: its operands and the options it takes, by name.
struct Call {
  // Both references point at objects that run() owns, so a Call must not outlive that function.
  const axclient::Connector& connector;
  const axclient::ObjectManager& manager;
  Args operands;
  std::map<std::string, std::string> options;

  // Returns "" for an option that was not given. parseCall rejects empty values, so "" cannot also
  // mean that the user passed one.
  std::string option(const char* name) const {
    auto it = options.find(name);
    return it == options.end() ? "" : it->second;
  }
};

// What a command prints on standard output, and the exit status after it.
struct Printed {
  std::string text;
  // Becomes the exit status of the process; a command changes it only to report a finding, since
  // failures travel as an error status instead.
  int status = 0;
};

// One row of the command table. parseCall checks a command line against the counts and options
// here before run is called, so run can rely on them.
struct Command {
  const char* name;
  const char* operands;  // as the usage shows them
  const char* summary;
  // Inclusive bounds on the operands, not counting options.
  size_t minArgs, maxArgs;
  std::vector<Option> options;
  // Each name here must also appear in options: parseCall would otherwise refuse the option as
  // unknown and yet demand it.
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

// Prints a listing as an indented JSON array, through the ToJson() of each item; an empty listing
// prints as []. An error is passed on unchanged for run() to report.
template <class T>
absl::StatusOr<Printed> toJsonList(const absl::StatusOr<std::vector<T>>& result) {
  if (!result.ok()) return result.status();
  Json list = Json::array();
  for (const T& item : *result) list.push_back(item.ToJson());
  // With the default handler dump() throws on a string that is not valid UTF-8. Replacing the bad
  // bytes keeps one odd name from losing the whole listing.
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

// The table behind lookup, argument checks and usage text, which lists the commands in this order.
// It is built on the first call and lives until the program ends, so pointers to its rows stay
// valid. The functions index operands without a check up to minArgs, which parseCall has already
// enforced.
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
         // NAME is optional (minArgs is 0), so operands[0] may not exist and has to be tested for
         // first.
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

// What every command's help ends with.
constexpr const char* kConnectionSettings = "Connection settings: see ulex-query --help.";

constexpr const char* kAbout =
    "Looks at an appliance from the shell: one read-only query, its answer as JSON on\n"
    "standard output.";

// Each command of the table as a CLI11 command with its options.
void declare(CLI::App& app, std::map<const CLI::App*, const Command*>* byApp) {
  app.formatter(std::make_shared<cmdline::HelpLayout>(/*summaries=*/true));
  app.description(kAbout);
  cmdline::AddSwitch(app, "--version", "print the version");
  for (const Command& c : commands()) {
    CLI::App* sub = app.add_subcommand(c.name, c.summary);
    if (c.maxArgs > 0) cmdline::AddPositionals(*sub, c.operands);
    for (const Option& o : c.options) {
      CLI::Option* declared = cmdline::AddValue(*sub, o.name, o.value, o.help);
      if (std::find(c.required.begin(), c.required.end(), o.name) != c.required.end()) {
        declared->required();
      }
    }
    sub->footer(kConnectionSettings);
    (*byApp)[sub] = &c;
  }
  // Set last: a command starts with its parent's footer.
  app.footer("Exit status: 0 done, 1 failed, 3 orphans found some, 64 a usage error.\n\n" +
             std::string(kEnvironment));
}

// The operands and options of a parsed command; an error text when one is
// wrong.
std::optional<std::string> takeCall(const Command& cmd, const CLI::App& sub, Args& operands,
                                    std::map<std::string, std::string>& options) {
  operands = cmdline::PositionalsOf(sub);
  for (const Option& o : cmd.options) {
    for (const std::string& value : cmdline::ValuesOf(sub, o.name)) {
      // A word that looks like an option is never taken as a value.
      if (value.empty() || value[0] == '-') {
        return std::string(o.name) + " needs one " + o.value + ", not \"" + value + "\"";
      }
      options[o.name] = value;
    }
  }
  if (operands.size() > cmd.maxArgs) {
    return std::string(cmd.name) + " takes at most " + std::to_string(cmd.maxArgs) +
           (cmd.maxArgs == 1 ? " argument" : " arguments");
  }
  if (operands.size() < cmd.minArgs) {
    return std::string(cmd.name) + (cmd.minArgs == 1
                                        ? " needs an argument"
                                        : " needs " + std::to_string(cmd.minArgs) + " arguments");
  }
  return std::nullopt;
}

// Prints the message on standard error, made safe for a terminal: it may
// quote the appliance or the command line.
int fail(const std::string& message) {
  std::cerr << showLines(cmdline::ErrorLine(message));
  if (message.empty() || message.back() != '\n') std::cerr << "\n";
  return cmdline::kErrorStatus;
}

// An error from the appliance or the settings, printed once; a refused
// login is followed by where the credentials come from.
int failWith(const absl::Status& err) {
  int status = fail(std::string(err.message()));
  if (absl::IsUnauthenticated(err)) std::cerr << kCredentialsHint << "\n";
  return status;
}

int run(const Args& args) {
  CLI::App app("", "ulex-query");
  std::map<const CLI::App*, const Command*> byApp;
  const cmdline::Parsed parsed = cmdline::Parse(
      app, [&](CLI::App& a) { declare(a, &byApp); }, args);
  if (std::optional<int> status = cmdline::Reply(parsed, app, [] {
        std::cout << "ulex-query " << AMBRIX_VERSION << "\n";
        return 0;
      })) {
    return *status;
  }
  const Command* cmd = byApp.at(parsed.command);
  Args operands;
  std::map<std::string, std::string> options;
  if (auto bad = takeCall(*cmd, *parsed.command, operands, options)) {
    return cmdline::UsageError(*bad, *parsed.command);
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

// Drops the program name and turns a standard exception thrown below into a message and exit
// status 1, where it would otherwise end the process abnormally.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
