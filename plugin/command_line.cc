/*
 * Answers a plugin that is run by hand. The options are declared and parsed first, then the parse
 * result is turned into a reply and an exit status; a command line that asks for nothing gets the
 * help and the usage status. The provider definition is built inside the callback that prints the
 * version, not before.
 */
#include "command_line.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmdline/conventions.h"
#include "cmdline/declare.h"
#include "cmdline/help_layout.h"
#include "cmdline/parse.h"
#include "cmdline/reply.h"

namespace plugin {

namespace {

constexpr const char* kAbout =
    "A provider plugin. Its host (plugin-host or Veldmark) starts it without arguments and\n"
    "talks to it over a private socket; run by hand, it only answers these options.";

int printVersion(const ProviderFactory& factory, const std::string& name) {
  std::string version;
  try {
    // The factory runs the provider's own code and may throw; the message then goes to stderr, and
    // stdout stays empty.
    version = factory().version;
  } catch (const std::exception& e) {
    std::cerr << cmdline::ErrorLine(std::string("the provider definition failed: ") + e.what())
              << "\n";
    return cmdline::kErrorStatus;
  }
  if (version.empty()) {
    std::cerr << cmdline::ErrorLine("the provider declares no version") << "\n";
    return cmdline::kErrorStatus;
  }
  std::cout << name << " " << version << "\n" << std::flush;
  return 0;
}

}  // namespace

int RunCommandLine(int argc, char** argv, const ProviderFactory& factory) {
  const std::string argv0 = argv[0];
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0: "demo" stays whole, and
  // "/opt/bin/demo" becomes "demo" too.
  const std::string name = argv0.substr(argv0.find_last_of('/') + 1);
  CLI::App app("", name);
  const cmdline::Parsed parsed = cmdline::Parse(
      app,
      [](CLI::App& a) {
        a.formatter(std::make_shared<cmdline::HelpLayout>());
        a.description(kAbout);
        cmdline::AddSwitch(a, "--version", "print the provider's version");
      },
      std::vector<std::string>(argv + 1, argv + argc));
  if (std::optional<int> status =
          cmdline::Reply(parsed, app, [&] { return printVersion(factory, name); })) {
    return *status;
  }
  // No option at all (only "--"): the help says what there is.
  std::cout << app.get_formatter()->make_help(&app, "", CLI::AppFormatMode::Normal);
  return cmdline::kUsageStatus;
}

}  // namespace plugin
