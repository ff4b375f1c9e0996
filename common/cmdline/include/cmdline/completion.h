// Bash completion made from a program's declarations (cmdline/declare.h):
// its commands, each command's options, and file or folder names where a
// value or a positional word names one.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace cmdline {

// A bash script that completes `app`'s command line once sourced (the
// package installs it under bash-completion/completions/): after the words
// that name a command, its subcommands and options; after an option whose
// value names a FILE, PATH or PLANFILE, file names; a DIR, folder names; any
// other value, nothing; at a positional word whose placeholder names a file,
// file names besides the options. Hidden options and commands are left out.
std::string BashCompletion(const CLI::App& app);

}  // namespace cmdline
