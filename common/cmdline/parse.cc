#include "cmdline/parse.h"

#include <algorithm>

#include "cmdline/declare.h"
#include "cmdline/suggest.h"

namespace cmdline {

namespace {

constexpr std::string_view kCompletion = "--bash-completion";

std::vector<const CLI::App*> subcommandsOf(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// The deepest subcommand the words selected.
CLI::App* selected(CLI::App& app) {
  CLI::App* at = &app;
  for (std::vector<CLI::App*> subs = at->get_subcommands(); !subs.empty();
       subs = at->get_subcommands()) {
    at = subs.front();
  }
  return at;
}

// Every command of the tree under `app`, `app` first.
void allCommands(const CLI::App& app, std::vector<const CLI::App*>* out) {
  out->push_back(&app);
  for (const CLI::App* sub : subcommandsOf(app)) allCommands(*sub, out);
}

const CLI::App& rootOf(const CLI::App& app) {
  const CLI::App* at = &app;
  while (at->get_parent()) at = at->get_parent();
  return *at;
}

std::vector<std::string> optionNames(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* o : command.get_options()) {
    if (!o->get_positional()) names.push_back(LongName(*o));
  }
  return names;
}

// The commands that take option `name`, in the order they were declared.
std::vector<std::string> ownersOf(const CLI::App& root, std::string_view name) {
  std::vector<const CLI::App*> all;
  allCommands(root, &all);
  std::vector<std::string> owners;
  for (const CLI::App* c : all) {
    const std::vector<std::string> names = optionNames(*c);
    if (name != "--help" && std::find(names.begin(), names.end(), name) != names.end()) {
      owners.push_back(CommandName(*c));
    }
  }
  return owners;
}

std::string joinComma(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string join(const std::vector<std::string>& names, const char* last) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? last : ", ";
    out += names[i];
  }
  return out;
}

// Why `command` refuses the option word: another command's, a slip for one
// of its own or another's, or unknown.
std::string refusal(const CLI::App& command, const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  const CLI::App& root = rootOf(command);
  if (std::vector<std::string> owners = ownersOf(root, name); !owners.empty()) {
    return name + " is not an option of " + CommandName(command) +
           (owners.size() == 1 ? " (it is an option of " + owners[0] + ")"
                               : " (it is one of " + joinComma(owners) + ")");
  }
  if (std::string near = DidYouMean(name, optionNames(command)); !near.empty()) {
    return "unknown option " + name + near;
  }
  std::vector<const CLI::App*> all;
  allCommands(root, &all);
  std::vector<std::string> every;
  for (const CLI::App* c : all) {
    for (std::string& n : optionNames(*c)) every.push_back(std::move(n));
  }
  const std::string near = Nearest(name, every);
  if (near.empty()) return "unknown option " + name;
  return "unknown option " + name + "; did you mean " + near + "? (" + near + " is an option of " +
         JoinAnd(ownersOf(root, near)) + ")";
}

std::vector<std::string> commandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : subcommandsOf(app)) {
    if (!sub->get_group().empty()) names.push_back(sub->get_name());
  }
  return names;
}

std::string unknownCommand(const CLI::App& app, const std::string& word) {
  const std::string kind = app.get_parent() ? CommandName(app) + " command" : "command";
  return "unknown " + kind + " \"" + word + "\"" + DidYouMean(word, commandNames(app));
}

// A word of `command` that no option or positional took.
std::string extraWord(const CLI::App& command, const std::string& word) {
  if (word.size() > 1 && word[0] == '-') return refusal(command, word);
  if (!subcommandsOf(command).empty()) return unknownCommand(command, word);
  return CommandName(command) + " takes no argument \"" + word + "\"";
}

// What is wrong with the values the options of `command` were given, in
// the order they were given; empty when nothing is.
std::string badValue(const CLI::App& command) {
  for (const CLI::Option* o : command.parse_order()) {
    if (o->get_positional()) continue;
    const std::string name = LongName(*o);
    if (IsSwitch(*o)) {
      for (const std::string& r : o->results()) {
        if (!IsBare(r)) return name + " takes no value";
      }
      continue;
    }
    if (o->count() > 1 && !IsRepeatable(*o)) return name + " is given twice";
    if (!IsBoolean(*o)) continue;
    for (const std::string& r : o->results()) {
      if (IsBare(r)) return name + " takes its value after \"=\": " + name + "=false";
      if (r != "true" && r != "false") return name + " must be true or false";
    }
  }
  return "";
}

std::string missingRequired(const CLI::App& command) {
  for (const CLI::Option* o : command.get_options()) {
    if (o->get_required() && o->count() == 0) return LongName(*o) + " is required";
  }
  return "";
}

Parsed usageError(const CLI::App* command, std::string message) {
  Parsed p;
  p.kind = Parsed::UsageError;
  p.command = command;
  p.error = std::move(message);
  return p;
}

// After a parse that CLI11 finished: what it left over, the words after
// "--" and the values, each said in the programs' terms.
Parsed check(CLI::App& app, const std::vector<std::string>& afterDashes, bool requiredMissing) {
  CLI::App* command = selected(app);
  Parsed done;
  done.command = command;
  if (Given(app, kCompletion)) {
    done.kind = Parsed::Completion;
    return done;
  }
  if (Given(app, "--version")) {
    done.kind = Parsed::Version;
    return done;
  }
  for (const CLI::App* at = command; at; at = at->get_parent()) {
    for (const std::string& word : at->remaining()) return usageError(at, extraWord(*at, word));
  }
  CLI::Option* positionals = nullptr;
  for (CLI::Option* o : command->get_options()) {
    if (o->get_positional()) positionals = o;
  }
  // CLI11 takes a word such as "-10.0.0.0/8" for a negative number; before
  // "--" a word that starts with "-" is an option, never a positional.
  for (const std::string& word :
       positionals ? positionals->results() : std::vector<std::string>{}) {
    if (word.size() > 1 && word[0] == '-') return usageError(command, refusal(*command, word));
  }
  for (const std::string& word : afterDashes) {
    if (!positionals) {
      return usageError(command, CommandName(*command) + " takes no argument \"" + word + "\"");
    }
    positionals->add_result(word);
  }
  if (std::vector<std::string> names = commandNames(*command); !names.empty()) {
    return usageError(command, command->get_parent()
                                   ? CommandName(*command) + " needs " + JoinOr(names)
                                   : std::string("no command given"));
  }
  for (const CLI::App* at = command; at; at = at->get_parent()) {
    if (std::string bad = badValue(*at); !bad.empty()) return usageError(at, bad);
  }
  if (requiredMissing) {
    for (const CLI::App* at = command; at; at = at->get_parent()) {
      if (std::string missing = missingRequired(*at); !missing.empty()) {
        return usageError(at, missing);
      }
    }
  }
  return done;
}

// Leftover words are said in the programs' terms (check), and one command
// is given at a time: a later word that names another command is a
// positional word ("help plan", "apply plan" for a plan file named so).
void settle(CLI::App& app) {
  app.allow_extras();
  app.require_subcommand(0, 1);
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) settle(*sub);
}

}  // namespace

std::string CommandName(const CLI::App& command) {
  if (!command.get_parent()) return command.get_name();
  std::string name = command.get_name();
  for (const CLI::App* at = command.get_parent(); at->get_parent(); at = at->get_parent()) {
    name = at->get_name() + " " + name;
  }
  return name;
}

std::string JoinAnd(const std::vector<std::string>& names) { return join(names, " and "); }
std::string JoinOr(const std::vector<std::string>& names) { return join(names, " or "); }

Parsed Parse(CLI::App& app, const std::function<void(CLI::App&)>& declare,
             const std::vector<std::string>& args) {
  // CLI11 would hand the words after "--" to the program's own command once
  // a subcommand's positional holds one; they are the command's, so they
  // are set aside and added to its positionals after the parse.
  const auto dashes = std::find(args.begin(), args.end(), "--");
  const std::vector<std::string> afterDashes(dashes == args.end() ? dashes : dashes + 1,
                                             args.end());
  std::vector<std::string> words(std::make_reverse_iterator(dashes), args.rend());
  bool requiredMissing = false;
  try {
    app.set_help_flag("-h,--help", "this text");
    // For the package, which installs what it prints (cmdline/completion.h).
    AddSwitch(app, kCompletion, "print the bash completion")->group("");
    declare(app);
    settle(app);
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    return Parsed{Parsed::Help, selected(app), ""};
  } catch (const CLI::CallForAllHelp&) {
    return Parsed{Parsed::Help, selected(app), ""};
  } catch (const CLI::ArgumentMismatch&) {
    // Only a value option that ends the words lacks its value: any word
    // after it would have been taken as the value.
    const std::string& last = *std::prev(dashes);
    return usageError(selected(app), last.substr(0, last.find('=')) + " needs a value");
  } catch (const CLI::RequiredError&) {
    requiredMissing = true;  // said after what the user more likely got wrong
  } catch (const CLI::Error& e) {
    return usageError(selected(app), e.what());
  }
  return check(app, afterDashes, requiredMissing);
}

}  // namespace cmdline
