/*
 * Turns the outcome of parsing a command line into output and a status: nullopt lets the caller go
 * on and run, a number means the request is already answered. Help and completion go to stdout,
 * usage errors to stderr.
 */
#include "cmdline/reply.h"

#include <iostream>

#include "cmdline/completion.h"
#include "cmdline/conventions.h"
#include "cmdline/help_layout.h"

namespace cmdline {

std::optional<int> Reply(const Parsed& parsed, const CLI::App& app,
                         const std::function<int()>& version) {
  switch (parsed.kind) {
    case Parsed::Run:
      return std::nullopt;
    case Parsed::Help:
      std::cout << parsed.command->get_formatter()->make_help(parsed.command, "",
                                                              CLI::AppFormatMode::Normal);
      return 0;
    case Parsed::Version:
      return version();
    case Parsed::Completion:
      std::cout << BashCompletion(app);
      return 0;
    case Parsed::UsageError:
      return UsageError(parsed.error, *parsed.command);
  }
  // Reached when kind matches no case above; treated as a usage error, but nothing is printed.
  return kUsageStatus;
}

int UsageError(const std::string& message, const CLI::App& command) {
  std::cerr << ErrorLine(message) << "\n\n" << BriefUsage(command);
  return kUsageStatus;
}

}  // namespace cmdline
