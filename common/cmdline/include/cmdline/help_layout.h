// The help every program prints, made from the declarations alone
// (cmdline/declare.h): a command's usage line, what it does and its
// options; the program's help lists every command's usage line.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace cmdline {

// CLI11's formatter, replaced by this layout:
//
//   usage: prog cmd POSITIONALS --required VALUE [--option VALUE]
//                   [--repeatable VALUE]... [--switch]
//
//   DESCRIPTION
//
//   options:
//     --option VALUE            its help
//     --help                    this text
//
//   FOOTER
//
// A command with subcommands lists their usage lines under "commands:"; the
// program's own help (the root) starts "usage:" with the usage line of
// every command, then "prog COMMAND --help | --version | --help".
// `summaries`: follow each command's usage line in the program's help with
// its description.
class HelpLayout : public CLI::Formatter {
 public:
  explicit HelpLayout(bool summaries = false) : summaries_(summaries) {}
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;

 private:
  bool summaries_;
};

// Full: every option. Brief: the positional words and the required options,
// then "[options]" for the others.
enum class SynopsisForm { Full, Brief };

// The command's usage line after "usage: ", wrapped at 100 columns with its
// continuation lines indented by `indent` more.
std::string Synopsis(const CLI::App& command, size_t indent = 0,
                     SynopsisForm form = SynopsisForm::Full);

// The brief usage that follows a usage error: the command's brief usage
// line and where its help is (for the program itself, its commands).
std::string BriefUsage(const CLI::App& command);

}  // namespace cmdline
