/*
 * Declares options on a CLI11 command and reads the declarations and results back. An option's
 * kind is not stored apart: CLI11's own item count, type name and repeat policy carry it, so
 * whoever changes one of these on a declared option may change its kind. The lookups by name hold
 * useful results only after a parse.
 */
#include "cmdline/declare.h"

namespace cmdline {

namespace {

// What a switch or a boolean given without "=" records: no word can be it.
constexpr std::string_view kBare = "\x01";
// Both the text the help shows and the mark that tells a boolean from a switch.
constexpr std::string_view kBooleanPlaceholder = "=true|false";
// The name CLI11 knows the positional words by; the help shows the display.
constexpr const char* kPositionals = "positionals";

// The "{...}" after the name is CLI11's syntax for the value a flag records when given bare: "--x"
// records kBare, "--x=false" records "false". TakeLast lets a repeated flag through the parse, and
// count() still sees each occurrence.
CLI::Option* flag(CLI::App& command, std::string_view name, std::string_view help) {
  return command.add_flag(std::string(name) + "{" + std::string(kBare) + "}")
      ->description(std::string(help))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// `name` includes its dashes, as in "--version". Null when no option matches, which the callers
// turn into an empty or false answer.
const CLI::Option* find(const CLI::App& command, std::string_view name) {
  for (const CLI::Option* o : command.get_options()) {
    if (!o->get_positional() && LongName(*o) == name) return o;
  }
  return nullptr;
}

}  // namespace

// The policy carries `repeat` to IsRepeatable. CLI11's default policy would throw ArgumentMismatch
// on a second value, which Parse reports as a missing value; TakeLast leaves the repeat to be
// counted afterwards.
CLI::Option* AddValue(CLI::App& command, std::string_view name, std::string_view placeholder,
                      std::string_view help, Repeat repeat) {
  return command.add_option(std::string(name))
      ->description(std::string(help))
      ->type_name(std::string(placeholder))
      ->multi_option_policy(repeat == Repeat::Many ? CLI::MultiOptionPolicy::TakeAll
                                                   : CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* AddSwitch(CLI::App& command, std::string_view name, std::string_view help) {
  return flag(command, name, help)->type_name("");
}

CLI::Option* AddBoolean(CLI::App& command, std::string_view name, std::string_view help) {
  return flag(command, name, help)->type_name(std::string(kBooleanPlaceholder));
}

// A name without dashes makes a CLI11 positional. The lower bound of 0 lets a command line with no
// words parse, so the caller can word its own error.
CLI::Option* AddPositionals(CLI::App& command, std::string_view display) {
  return command.add_option(kPositionals)
      ->expected(0, CLI::detail::expected_max_vector_size)
      ->allow_extra_args()
      ->type_name(std::string(display));
}

std::vector<std::string> ValuesOf(const CLI::App& command, std::string_view name) {
  const CLI::Option* o = find(command, name);
  if (!o) return {};
  // A copy, so writing "true" over the marker below leaves the option's raw results as IsBare
  // expects them.
  std::vector<std::string> values = o->results();
  // The parse refused a bare boolean and a switch given a value.
  if (IsSwitch(*o)) {
    for (std::string& v : values) v = "true";
  }
  return values;
}

bool Given(const CLI::App& command, std::string_view name) {
  const CLI::Option* o = find(command, name);
  return o && o->count() > 0;
}

std::vector<std::string> PositionalsOf(const CLI::App& command) {
  for (const CLI::Option* o : command.get_options()) {
    if (o->get_positional()) return o->results();
  }
  return {};
}

bool IsSwitch(const CLI::Option& option) {
  // A flag expects no items while a value option expects one, so the count separates those two and
  // the type name separates switch from boolean.
  return option.get_items_expected_max() == 0 && option.get_type_name() != kBooleanPlaceholder;
}

bool IsBoolean(const CLI::Option& option) {
  return option.get_items_expected_max() == 0 && option.get_type_name() == kBooleanPlaceholder;
}

bool IsRepeatable(const CLI::Option& option) {
  return option.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
}

bool IsBare(std::string_view result) { return result == kBare; }

// CLI11 keeps long names without their dashes: "-h,--help" gives "--help". An option with no long
// name falls back to CLI11's own name for it.
std::string LongName(const CLI::Option& option) {
  const std::vector<std::string>& names = option.get_lnames();
  return names.empty() ? option.get_name() : "--" + names.front();
}

}  // namespace cmdline
