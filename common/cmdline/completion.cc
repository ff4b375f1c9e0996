/*
 * Turns the command tree into the text of a bash script. The tree is flattened to one path per
 * visible command, and the paths become keys of three case tables: which command the typed words
 * select, what an option's value completes to, and which words a command offers. The script
 * rebuilds the same paths in $command as it reads the line, so both sides must join names with a
 * single space.
 */
#include "cmdline/completion.h"

#include <cctype>
#include <vector>

#include "cmdline/declare.h"
#include "cmdline/parse.h"

namespace cmdline {

namespace {

struct Node {
  std::string path;  // "", "plan", "state rm"
  const CLI::App* app;
};

// An empty group hides a command. Given a filter, CLI11 goes through the declared subcommands, not
// just those a parse selected.
std::vector<const CLI::App*> visible(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); });
}

// A hidden command is left out with its whole subtree. The nodes point into `app`, so it must
// outlive them.
void walk(const CLI::App& app, const std::string& path, std::vector<Node>* out) {
  out->push_back({path, &app});
  for (const CLI::App* sub : visible(app)) {
    walk(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
  }
}

bool names(const std::string& placeholder, const char* what) {
  return placeholder.find(what) != std::string::npos;
}

// -f, -d or nothing for a value or positional placeholder.
std::string compgenFor(const std::string& placeholder) {
  // DIR is tested first, so a placeholder that also holds FILE or PATH still completes to folders.
  if (names(placeholder, "DIR")) return "-d";
  if (names(placeholder, "FILE") || names(placeholder, "PATH")) return "-f";
  return "";
}

std::string functionName(const std::string& program) {
  std::string name = "_";
  for (char c : program) name += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name + "_complete";
}

}  // namespace

std::string BashCompletion(const CLI::App& app) {
  const std::string& program = app.get_name();
  std::vector<Node> nodes;
  walk(app, "", &nodes);

  std::string commands, values, words;
  for (const Node& n : nodes) {
    const std::string key = "\"" + n.path;
    for (const CLI::App* sub : visible(*n.app)) {
      // The ${command:+...} part adds the path so far and a space only when there is one: "state"
      // from the root, then "state rm". A word that matches no arm leaves $command unchanged.
      commands += "      " + key + ":" + sub->get_name() + "\") command=\"${command:+$command }" +
                  sub->get_name() + "\" ;;\n";
    }
    std::string list, files;
    for (const CLI::App* sub : visible(*n.app)) list += (list.empty() ? "" : " ") + sub->get_name();
    for (const CLI::Option* o : n.app->get_options()) {
      if (o->get_group().empty()) continue;
      if (o->get_positional()) {
        if (!compgenFor(o->get_type_name()).empty()) files = compgenFor(o->get_type_name());
        continue;
      }
      const std::string name = LongName(*o);
      if (IsBoolean(*o)) {
        list += (list.empty() ? "" : " ") + name + "=true " + name + "=false";
        continue;
      }
      list += (list.empty() ? "" : " ") + name;
      // Neither takes the next word as its value; with no arm here, the script goes on to offer
      // the command's words.
      if (IsSwitch(*o) || o == n.app->get_help_ptr()) continue;
      const std::string gen = compgenFor(o->get_type_name());
      values += "    " + key + ":" + name + "\") " +
                (gen.empty() ? "COMPREPLY=()" : "COMPREPLY=($(compgen " + gen + " -- \"$cur\"))") +
                "; return ;;\n";
    }
    words += "    " + key + "\") words=\"" + list + "\"" +
             (files.empty() ? "" : "; files=\"" + files + "\"") + " ;;\n";
  }
  const std::string fn = functionName(program);
  // The loop stops before COMP_CWORD, so the word being typed selects no command. The value arms
  // return, and must stand before the general list, or options would be offered where a value
  // belongs.
  return "# bash completion for " + program +
         ", made from its command-line declarations\n"
         "# (" +
         program + " --bash-completion prints it).\n" + fn +
         "() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "  local command=\"\" words=\"\" files=\"\" i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case \"$command:${COMP_WORDS[i]}\" in\n" +
         commands +
         "    esac\n"
         "  done\n"
         "  case \"$command:$prev\" in\n" +
         values +
         "  esac\n"
         "  case \"$command\" in\n" +
         words +
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "  if [[ -n $files && $cur != -* ]]; then COMPREPLY+=($(compgen $files -- \"$cur\")); fi\n"
         "}\n"
         "complete -F " +
         fn + " " + program + "\n";
}

}  // namespace cmdline
