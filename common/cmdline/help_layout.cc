/*
 * Builds help and usage text as strings from the declarations. The formatter picks a layout for
 * the whole program or for one command; both take usage lines from Synopsis and align the options
 * in a column, and one wrapping routine keeps them within the width. That routine only counts the
 * columns already used, so each caller must write its own lead and pass the matching start column.
 * BriefUsage is the short form for usage errors.
 */
#include "cmdline/help_layout.h"

#include <algorithm>
#include <vector>

#include "absl/strings/str_split.h"

#include "cmdline/declare.h"
#include "cmdline/parse.h"

namespace cmdline {

namespace {

constexpr size_t kWidth = 100;
constexpr size_t kHelpColumn = 28;

std::vector<const CLI::App*> visibleSubcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); });
}

// Options the help lists: not the positionals, not hidden ones (an empty
// group), not -h/--help, which every command has and which comes last.
std::vector<const CLI::Option*> listedOptions(const CLI::App& command) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* o : command.get_options()) {
    if (o->get_positional() || o->get_group().empty() || o == command.get_help_ptr()) continue;
    out.push_back(o);
  }
  return out;
}

std::string positionalsOf(const CLI::App& command) {
  for (const CLI::Option* o : command.get_options()) {
    if (o->get_positional()) return o->get_type_name();
  }
  return "";
}

// "--name VALUE", "--name=true|false", "--name".
std::string nameWithValue(const CLI::Option& o) {
  const std::string value = o.get_type_name();
  if (value.empty() || IsSwitch(o)) return LongName(o);
  // A boolean's placeholder brings its own "=", so it is joined without a space.
  return LongName(o) + (value[0] == '=' ? "" : " ") + value;
}

// The tokens on lines of at most kWidth columns, the first starting at
// column `first`, the others indented by `indent`.
std::string wrap(const std::vector<std::string>& tokens, size_t first, size_t indent) {
  std::string out;
  size_t column = first;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // The 1 is the joining space. From column 90 a token of 9 ends at 100 and stays; one of 10
    // starts a new line. Tokens are never split, so "--name VALUE" stays together and an overlong
    // token may pass the limit.
    if (i > 0 && column + 1 + tokens[i].size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (i > 0) {
      out += ' ';
      ++column;
    }
    out += tokens[i];
    column += tokens[i].size();
  }
  return out;
}

std::string programAndCommand(const CLI::App& command) {
  const CLI::App* root = &command;
  while (root->get_parent()) root = root->get_parent();
  // CommandName gives the program's name for the root, so without this case the name would appear
  // twice.
  return root == &command ? root->get_name() : root->get_name() + " " + CommandName(command);
}

std::string optionLines(const CLI::App& command) {
  std::string out;
  std::vector<const CLI::Option*> options = listedOptions(command);
  if (const CLI::Option* help = command.get_help_ptr()) options.push_back(help);
  for (const CLI::Option* o : options) {
    std::string left = "  " + nameWithValue(*o);
    // Pads to the help column but keeps at least two spaces: a left part of 14 grows to 28, one of
    // 27 to 29. In the second case the help starts at 29 and its continuation lines at 28.
    left.resize(std::max(left.size() + 2, kHelpColumn), ' ');
    const std::vector<std::string> words =
        absl::StrSplit(o->get_description(), ' ', absl::SkipEmpty());
    out += left + wrap(words, left.size(), kHelpColumn) + "\n";
  }
  return out;
}

// Brings its own blank line before the text, so an empty description or footer leaves no gap.
std::string paragraph(const std::string& text) {
  if (text.empty()) return "";
  return "\n" + text + (text.back() == '\n' ? "" : "\n");
}

// Every command under `app` that has no subcommands, in declaration order.
void leaves(const CLI::App& app, std::vector<const CLI::App*>* out) {
  for (const CLI::App* sub : visibleSubcommands(app)) {
    // A command whose subcommands are all hidden counts as a leaf and still gets its usage line.
    if (visibleSubcommands(*sub).empty()) {
      out->push_back(sub);
    } else {
      leaves(*sub, out);
    }
  }
}

std::string programHelp(const CLI::App& app, bool summaries) {
  std::string out = "usage:\n";
  std::vector<const CLI::App*> commands;
  leaves(app, &commands);
  for (const CLI::App* c : commands) {
    // The 2 matches the two spaces written in front, as 7 matches "usage: " in commandHelp.
    out += "  " + Synopsis(*c, 2) + "\n";
    if (summaries && !c->get_description().empty()) out += "      " + c->get_description() + "\n";
  }
  out += "  " + app.get_name() + " COMMAND --help | --version | --help\n";
  out += paragraph(app.get_description());
  // The --help option alone does not open this section, unlike in a command's help, which has it
  // regardless.
  if (!listedOptions(app).empty()) out += "\noptions:\n" + optionLines(app);
  return out + paragraph(app.get_footer());
}

std::string commandHelp(const CLI::App& command) {
  std::string out = "usage: " + Synopsis(command, 7) + "\n" + paragraph(command.get_description());
  if (std::vector<const CLI::App*> subs = visibleSubcommands(command); !subs.empty()) {
    out += "\ncommands:\n";
    for (const CLI::App* sub : subs) out += "  " + Synopsis(*sub, 2) + "\n";
  }
  return out + "\noptions:\n" + optionLines(command) + paragraph(command.get_footer());
}

}  // namespace

std::string HelpLayout::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  // A program without visible subcommands is laid out like a single command, though it is the
  // root.
  if (!app->get_parent() && !visibleSubcommands(*app).empty()) {
    return programHelp(*app, summaries_);
  }
  return commandHelp(*app);
}

std::string Synopsis(const CLI::App& command, size_t indent, SynopsisForm form) {
  const std::string head = programAndCommand(command);
  std::vector<std::string> tokens = {head};
  if (std::vector<const CLI::App*> subs = visibleSubcommands(command); !subs.empty()) {
    std::string choice;
    for (const CLI::App* sub : subs) {
      if (!choice.empty()) choice += '|';
      // The alternatives form one token, such as "list|rm ADDR...", so wrapping never breaks
      // between them.
      choice += sub->get_name();
      if (std::string p = positionalsOf(*sub); !p.empty()) choice += " " + p;
    }
    tokens.push_back(choice);
    tokens.push_back("[options]");
    return wrap(tokens, indent, indent + head.size() + 1);
  }
  if (std::string p = positionalsOf(command); !p.empty()) tokens.push_back(p);
  bool optional = false;
  for (const CLI::Option* o : listedOptions(command)) {
    // Required options stand without brackets in both forms. Brief only remembers that others
    // exist, so "[options]" appears once, after the required ones.
    if (o->get_required()) {
      tokens.push_back(nameWithValue(*o));
    } else if (form == SynopsisForm::Brief) {
      optional = true;
    } else {
      tokens.push_back("[" + nameWithValue(*o) + "]" + (IsRepeatable(*o) ? "..." : ""));
    }
  }
  if (optional) tokens.push_back("[options]");
  // Continuation lines align under the first token after the head: with "usage: prog cmd" that is
  // 7 + 8 + 1 = column 16.
  return wrap(tokens, indent, indent + head.size() + 1);
}

std::string BriefUsage(const CLI::App& command) {
  const std::string name = programAndCommand(command);
  // The same test as in make_help, so an error and the help agree on which programs are described
  // by their commands.
  if (!command.get_parent() && !visibleSubcommands(command).empty()) {
    std::vector<std::string> names;
    for (const CLI::App* sub : visibleSubcommands(command)) names.push_back(sub->get_name());
    return "usage: " + name + " COMMAND [options]\ncommands: " + JoinAnd(names) + "\nRun \"" +
           name + " COMMAND --help\" for a command's options, \"" + name + " --help\" for all.\n";
  }
  return "usage: " + Synopsis(command, 7, SynopsisForm::Brief) + "\nRun \"" + name +
         " --help\" for its options.\n";
}

}  // namespace cmdline
