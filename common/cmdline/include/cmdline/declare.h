// Declaring options on a CLI11 command the way every program's command line
// does, so that the parse (cmdline/parse.h), the help (cmdline/help_layout.h)
// and the completion (cmdline/completion.h) read the same declaration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace cmdline {

// Repeatable options collect every value ("--target A --target B"); any
// other option given twice is a usage error.
enum class Repeat { Once, Many };

// "--name PLACEHOLDER": takes one value, the next word or after "=".
CLI::Option* AddValue(CLI::App& command, std::string_view name, std::string_view placeholder,
                      std::string_view help, Repeat repeat = Repeat::Once);

// "--name": takes no value; "--name=x" is a usage error.
CLI::Option* AddSwitch(CLI::App& command, std::string_view name, std::string_view help);

// "--name=true|false": its value only after "="; the bare "--name" is a
// usage error, and so is any value but true or false.
CLI::Option* AddBoolean(CLI::App& command, std::string_view name, std::string_view help);

// "ADDR..." and the like: the words that are not options, in order. How many
// a command needs is the caller's to check, with its own message.
CLI::Option* AddPositionals(CLI::App& command, std::string_view display);

// The values given to option `name` of `command` after a successful parse,
// in the order given: a value option's values; a switch's and a boolean's
// "true" or "false". Empty when it was not given (or `command` has no such
// option).
std::vector<std::string> ValuesOf(const CLI::App& command, std::string_view name);

// Whether the option was given at all.
bool Given(const CLI::App& command, std::string_view name);

// The command's positional words (AddPositionals), in order.
std::vector<std::string> PositionalsOf(const CLI::App& command);

// What the declaration says, for the parse and the help.
bool IsSwitch(const CLI::Option& option);
bool IsBoolean(const CLI::Option& option);
bool IsRepeatable(const CLI::Option& option);
// The raw result a switch or a boolean records when given bare.
bool IsBare(std::string_view result);

// "--name" of a non-positional option.
std::string LongName(const CLI::Option& option);

}  // namespace cmdline
