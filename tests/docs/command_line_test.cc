// The command-line conventions README.md states for every program, and the
// bash completion each one makes from its declarations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/e2e.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunProcess;

// The conventions README.md states for every program's command line.
TEST(CommandLine, EveryProgramAnswersHelpAndMistakesAlike) {
  const std::vector<std::string> programs = {PROVIDER_PATH, PLUGIN_HOST_PATH, ULEX_SIM_PATH,
                                             ULEX_QUERY_PATH};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    for (const char* help : {"--help", "-h"}) {
      ProcessResult r = RunProcess({program, help}, {}, {"VELDMARK_PLUGIN_MAGIC_COOKIE"}, 30);
      EXPECT_EQ(r.status, 0) << r.err;
      // `rfind` with position 0 can match only at the very start, so the result is 0 when the
      // output begins with "usage:" and npos otherwise, even if the word appears further down.
      EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
    ProcessResult r = RunProcess({program, "--verison"}, {}, {"VELDMARK_PLUGIN_MAGIC_COOKIE"}, 30);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    // Only the first line is compared, so a program may print more help below it. Without a
    // newline `find` gives npos and `substr` keeps the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "Error: unknown option --verison; did you mean --version?");
  }
  // Those with commands suggest the nearest one.
  for (const auto& [program, word, meant] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {PLUGIN_HOST_PATH, "paln", "plan"}, {ULEX_QUERY_PATH, "membres", "members"}}) {
    ProcessResult r = RunProcess({program, word});
    EXPECT_EQ(r.status, 64) << program;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "Error: unknown command \"" + word + "\"; did you mean " + meant + "?");
  }
}

// What bash offers after `words` (the last one being completed) in folder
// `cwd`, with the program's completion script loaded.
std::vector<std::string> completions(const std::string& program, const std::string& name,
                                     const std::vector<std::string>& words,
                                     const std::string& cwd) {
  std::string fn = "_";
  // Builds the name of the shell function to call: "plugin-host" becomes "_plugin_host", and the
  // script appends "_complete". The cast is needed because `isalnum` is undefined for negative
  // char values.
  for (char c : name) fn += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // With `bash -c`, the program becomes $0 and the folder $1; after the shift only the words
  // remain. COMP_WORDS[0] is the program, so $# indexes the last word: for "state", "r" it is 2,
  // the "r". The program runs after the `cd`, so a relative path to it would be looked up from
  // `cwd`.
  const std::string script =
      "cd \"$1\" && shift && eval \"$(\"$0\" --bash-completion)\" && "
      "COMP_WORDS=(\"$0\" \"$@\") && COMP_CWORD=$# && " +
      fn + "_complete && printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> argv = {"/bin/bash", "--norc", "-c", script, program, cwd};
  argv.insert(argv.end(), words.begin(), words.end());
  ProcessResult r = RunProcess(argv);
  // An ASSERT macro cannot be used here, since it returns void and this function returns a vector.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // With an empty COMPREPLY, `printf` still prints one blank line; skipping it makes "no offers"
    // an empty vector.
    if (!line.empty()) out.push_back(line);
  }
  // Expected lists must be in this byte order too: "--refresh-only" comes before "--refresh=false"
  // because '-' sorts before '='.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CommandLine, BashCompletionOffersEachCommandsOwnOptionsAndFiles) {
  const std::string dir = testing::TempDir() + "/completion";
  // Creates the parent as well, and accepts folders left by an earlier run.
  std::filesystem::create_directories(dir + "/sub");
  std::ofstream(dir + "/c.json") << "{}";
  const std::string host = PLUGIN_HOST_PATH, query = ULEX_QUERY_PATH;
  // The last entry of `words` is the one being completed. An empty one stands for a word not yet
  // begun, so "--parallelism" followed by "" must offer nothing, not the folder's files.
  const struct {
    std::string program, name;
    std::vector<std::string> words, want;
  } cases[] = {
      {host, "plugin-host", {"pl"}, {"plan"}},
      {host, "plugin-host", {"apply", "--au"}, {"--auto-approve"}},
      {host, "plugin-host", {"plan", "--au"}, {}},  // plan does not take it
      {host, "plugin-host", {"state", "r"}, {"rm"}},
      {host, "plugin-host", {"state", "rm", "--lo"}, {"--lock-timeout"}},
      {host, "plugin-host", {"state", "list", "--lo"}, {}},
      {host,
       "plugin-host",
       {"plan", "--refresh"},
       {"--refresh-only", "--refresh=false", "--refresh=true"}},
      {host, "plugin-host", {"plan", "--config", "c"}, {"c.json"}},
      {host, "plugin-host", {"--chdir", "s"}, {"sub"}},
      {host, "plugin-host", {"apply", "c."}, {"c.json"}},  // PLANFILE
      {host, "plugin-host", {"plan", "--parallelism", ""}, {}},
      {query, "ulex-query", {"netw"}, {"network-views", "networks"}},
      {query, "ulex-query", {"members", "--"}, {"--help"}},
      {query, "ulex-query", {"orphans", "--"}, {"--help", "--state", "--tenant"}},
      {ULEX_SIM_PATH, "ulex-sim", {"--li"}, {"--listen"}},
      {PROVIDER_PATH, "veldmark-provider-ambrix", {"--v"}, {"--version"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completions(c.program, c.name, c.words, dir), c.want)
        << c.name << " " << testing::PrintToString(c.words);
  }
}

// The option names of lines that start with `prefix`, in the order found.
std::set<std::string> optionNames(const std::string& text, const std::string& prefix) {
  // A set keeps each name once and sorted, so two texts listing the same options in different
  // orders compare equal.
  std::set<std::string> names;
  std::istringstream lines(text);
  // The match ends at the first character that is neither a lowercase letter nor a dash, so
  // "--refresh=true" would give "--refresh".
  const std::regex option("--[a-z][a-z-]*");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    // The first cell of a table row, the option column of the help.
    const std::string head = line.substr(0, line.find(prefix == "|" ? " | " : "  ", 2));
    // In a help line the search for the double blank starts at index 2, past the indent, so
    // options mentioned in the description are not collected. One cell may yield several names.
    for (std::sregex_iterator it(head.begin(), head.end(), option), e; it != e; ++it) {
      names.insert(it->str());
    }
  }
  return names;
}

TEST(CommandLine, TheSimulatorsOptionTableNamesItsDeclaredOptions) {
  ProcessResult help = RunProcess({ULEX_SIM_PATH, "--help"});
  ASSERT_EQ(help.status, 0);
  std::ifstream in(SIM_README);
  std::stringstream readme;
  readme << in.rdbuf();
  const std::set<std::string> declared = optionNames(help.out, "  --");
  // Equality works both ways: an option found in only one of the two texts fails the test.
  EXPECT_EQ(optionNames(readme.str(), "| `--"), declared);
  // Guards against a hollow pass, as two empty sets would also be equal.
  EXPECT_TRUE(declared.count("--listen")) << help.out;
}

}  // namespace
