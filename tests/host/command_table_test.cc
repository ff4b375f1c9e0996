// The command line through the command table: what each command takes, its
// help, and the answers to mistakes.
#include "host/cli/command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace host {
namespace {

// The second argument is the text of VELDMARK_LOG; nullptr means it is not set.
TEST(CommandTableTest, ParsesEachCommandsPositionalsAndOptions) {
  // Covers both ways to give a value: as the next word ("--parallelism", "3") and after an equals
  // sign ("--protocol=5"). The kind is asserted before any option is read, so a refused line stops
  // the test and prints its error.
  CommandLine cl = ParseCommandLine({"apply", "saved.plan", "--plugin", "p", "--auto-approve",
                                     "--parallelism", "3", "--protocol=5"},
                                    nullptr);
  ASSERT_EQ(cl.kind, CommandLine::Run) << cl.error;
  EXPECT_EQ(cl.options.command, Command::Apply);
  EXPECT_EQ(cl.options.planFile, "saved.plan");
  EXPECT_TRUE(cl.options.autoApprove);
  EXPECT_EQ(cl.options.parallelism, 3);
  EXPECT_EQ(cl.options.protocols, "5");

  // A repeated --target is collected in the order given, unlike --config, which may come only
  // once. The log level text "warn" comes back as an enum value in the same options.
  cl = ParseCommandLine({"plan", "--plugin", "p", "--config", "c.json", "--refresh=false",
                         "--target", "t.a", "--target", "t.b", "--json"},
                        "warn");
  ASSERT_EQ(cl.kind, CommandLine::Run) << cl.error;
  EXPECT_FALSE(cl.options.refresh);
  EXPECT_EQ(cl.options.targets, (std::vector<std::string>{"t.a", "t.b"}));
  EXPECT_TRUE(cl.options.json);
  EXPECT_EQ(cl.options.logLevel, LogLevel::Warn);

  // The word after "state" goes to stateCommand and the later ones to addresses. --state takes
  // "s.json" as its value, so that word must not turn up among the addresses.
  cl = ParseCommandLine({"state", "rm", "t.a", "t.b", "--state", "s.json"}, nullptr);
  ASSERT_EQ(cl.kind, CommandLine::Run) << cl.error;
  EXPECT_EQ(cl.options.stateCommand, "rm");
  EXPECT_EQ(cl.options.addresses, (std::vector<std::string>{"t.a", "t.b"}));

  // Version and help are kinds of their own, not options of a run. "state --help" is accepted
  // although "state" alone is refused for lack of a subcommand.
  EXPECT_EQ(ParseCommandLine({"--version"}, nullptr).kind, CommandLine::Version);
  EXPECT_EQ(ParseCommandLine({"state", "--help"}, nullptr).kind, CommandLine::Help);
}

TEST(CommandTableTest, RefusesWhatACommandDoesNotTake) {
  // Each row holds one mistake and its whole message. The "loud" row gives a plain "show", which
  // is valid by itself, so the log level alone has to make it a usage error.
  const struct {
    std::vector<std::string> args;
    const char* logLevel;
    std::string error;
  } cases[] = {
      {{}, nullptr, "no command given"},
      {{"pln"}, nullptr, "unknown command \"pln\"; did you mean plan?"},
      {{"plan", "--plugin", "p", "--config", "c", "--auto-approve"},
       nullptr,
       "--auto-approve is not an option of plan (it is one of apply, destroy)"},
      {{"show", "--refresh=false"},
       nullptr,
       "--refresh is not an option of show (it is one of plan, apply, destroy)"},
      {{"plan", "--plugin", "p", "--config", "c", "--refresh=no"},
       nullptr,
       "--refresh must be true or false"},
      {{"plan", "--plugin", "p", "--config", "c", "--json=yes"}, nullptr, "--json takes no value"},
      {{"plan", "--plugin"}, nullptr, "--plugin needs a value"},
      {{"destroy", "--plugin", "p"}, nullptr, "--config is required"},
      {{"apply", "x.plan", "--plugin", "p", "--target", "t.a"},
       nullptr,
       "apply PLANFILE takes the configuration, --target and --refresh from the plan"},
      {{"state", "show"}, nullptr, "state show needs one address"},
      {{"state", "cp"}, nullptr, "unknown state command \"cp\""},
      {{"show"},
       "loud",
       "VELDMARK_LOG must be trace, debug, info, warn, error or off, not \"loud\""},
      {{"plan", "--plugin", "p", "--config", "c", "--parallelism", "0"},
       nullptr,
       "--parallelism must be a number from 1 to 1024"},
  };
  // Messages are compared in full, so their wording and the order in which the owning commands are
  // listed count as behaviour. A failed row does not end the loop; the later rows are still
  // checked.
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine(c.args, c.logLevel);
    EXPECT_EQ(cl.kind, CommandLine::UsageError) << c.error;
    EXPECT_EQ(cl.error, c.error);
  }
}

using ::testing::HasSubstr;
using ::testing::Not;

// Shorthand for the tests below, which leave VELDMARK_LOG unset.
CommandLine parse(std::vector<std::string> args) { return ParseCommandLine(args, nullptr); }

TEST(CommandTable, EachCommandsHelpShowsItsOwnUsageAndOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
    // Entries in "has" start with two blanks where they must match an indented option. Those in
    // "hasNot" have none, so a mention anywhere in the text fails the row: the help of apply may
    // not even speak of "--destroy" in a description.
    std::vector<std::string> has, hasNot;
  };
  for (const Case& c : std::vector<Case>{
           {{"plan", "--help"},
            "usage: plugin-host plan ",
            {"  --destroy", "  --refresh-only", "  --replace ADDR", "  --lock-timeout DURATION"},
            {"--auto-approve", "Environment:"}},
           {{"apply", "--config", "c.json", "-h"},
            "usage: plugin-host apply ",
            {"  --auto-approve", "apply PLANFILE", "  --json"},
            {"--out", "--destroy"}},
           {{"state", "--help"},
            "usage: plugin-host state list|show ADDR|rm ADDR...",
            {},
            {"--plugin"}},
           {{"help", "validate"}, "usage: plugin-host validate ", {"  --config FILE"}, {"--state"}},
       }) {
    CommandLine cl = parse(c.args);
    ASSERT_EQ(cl.kind, CommandLine::Help) << testing::PrintToString(c.args);
    // rfind with position 0 can match only at the very start, so this is a prefix test: the usage
    // line must come first.
    EXPECT_EQ(cl.text.rfind(c.usage, 0), 0u) << cl.text;
    for (const auto& s : c.has) EXPECT_THAT(cl.text, HasSubstr(s));
    for (const auto& s : c.hasNot) EXPECT_THAT(cl.text, Not(HasSubstr(s)));
  }
  // Without a command, --help gives the general text instead of one command's.
  EXPECT_EQ(parse({"--help"}).text, UsageText());
}

TEST(CommandTable, MistakesSayWhatIsWrongAndWhatWasMeant) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The same typo is tried on two commands. apply takes --auto-approve, so the suggestion is
  // enough; plan does not, so the message also names the commands that do. "--xyzzy" resembles no
  // option and gets no suggestion.
  for (const Case& c : std::vector<Case>{
           {{"apply", "--auto-aprove"},
            "unknown option --auto-aprove; did you mean --auto-approve?"},
           {{"plan", "--auto-aprove"},
            "unknown option --auto-aprove; did you mean --auto-approve? (--auto-approve is an "
            "option of apply and destroy)"},
           {{"state", "list", "--json"},
            "--json is not an option of state list (it is one of validate, plan, apply, destroy, "
            "show)"},
           {{"apply", "--config", "c", "--json"},
            "--json needs --auto-approve (or a PLANFILE): standard output is for programs, not "
            "for a question"},
           {{"show", "--target", "t.a"},
            "--target is not an option of show (it is one of plan, apply, destroy)"},
           {{"plan", "--config", "c", "--xyzzy"}, "unknown option --xyzzy"},
           {{"plan", "--json=yes"}, "--json takes no value"},
           {{"plan", "--config"}, "--config needs a value"},
           {{"paln"}, "unknown command \"paln\"; did you mean plan?"},
           {{"state", "lsit"}, "unknown state command \"lsit\"; did you mean list?"},
           {{"plan", "--config", "c", "--lock-timeout", "5"},
            "--lock-timeout must be a duration such as 30s, 2m or 500ms (at most 24h), not \"5\""},
           {{"plan", "--config", "c", "--destroy", "--replace", "t.a"},
            "--destroy does not go with --replace or --refresh-only"},
           {{"plan", "--config", "c", "--refresh-only", "--target", "t.a"},
            "--refresh-only reads every resource and plans no change: it does not go with "
            "--refresh=false, --replace or --target"},
           {{"apply", "p.plan", "--replace", "t.a"},
            "apply PLANFILE takes --replace and --refresh-only from the plan"},
           {{"validate"}, "--config is required"},
       }) {
    // A usage error fills two fields: error holds the message, and text holds the usage to print
    // with it.
    CommandLine cl = parse(c.args);
    ASSERT_EQ(cl.kind, CommandLine::UsageError) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.error, c.error) << testing::PrintToString(c.args);
    // The brief usage, not the whole text.
    EXPECT_THAT(cl.text, HasSubstr("--help"));
    EXPECT_THAT(cl.text, Not(HasSubstr("Environment:")));
  }
}

TEST(CommandTable, NewOptionsParseToTheirValues) {
  CommandLine cl = parse({"apply", "--config", "c", "--replace", "t.a", "--replace", "t.b",
                          "--lock-timeout", "2m", "--no-color"});
  ASSERT_EQ(cl.kind, CommandLine::Run) << cl.error;
  EXPECT_EQ(cl.options.replace, (std::vector<std::string>{"t.a", "t.b"}));
  // 2m is 2 * 60 * 1000 = 120000 milliseconds.
  EXPECT_EQ(cl.options.lockTimeoutMs, 120000);
  EXPECT_TRUE(cl.options.noColor);
  // "0" is accepted without a unit, while "5" is refused in the test above: zero is the same
  // length in every unit.
  for (const auto& [text, ms] : std::vector<std::pair<std::string, int>>{
           {"0", 0}, {"500ms", 500}, {"30s", 30000}, {"1h", 3600000}}) {
    // taint suits these checks because it takes --lock-timeout and needs only an address, no
    // --config.
    EXPECT_EQ(parse({"taint", "t.a", "--lock-timeout", text}).options.lockTimeoutMs, ms) << text;
  }
  // 25h has a good form but passes the 24h limit. The others fail on form: a sign, an unknown
  // unit, no number, a fraction.
  for (const std::string bad : {"-1s", "1d", "25h", "s", "1.5s"}) {
    EXPECT_EQ(parse({"taint", "t.a", "--lock-timeout", bad}).kind, CommandLine::UsageError) << bad;
  }
  // Past the type before the unit, wrapping when scaled, blanks around it.
  for (const std::string bad :
       {"9999999999999999999s", "9999999999999999h", " 30s", "30s ", "\t30s", "+30s", ""}) {
    // The first number is already above the signed 64-bit maximum of about 9.22e18. The second
    // fits, but at 3600000 milliseconds an hour it comes to about 3.6e22, so the limit must hold
    // before the multiplication can wrap.
    EXPECT_EQ(parse({"taint", "t.a", "--lock-timeout", bad}).kind, CommandLine::UsageError)
        << '"' << bad << '"';
  }
  for (const std::string flag : {"--parallelism", "--call-timeout"}) {
    // The two long numbers are 2^64 + 1 and 2^32 + 1. Cut to 64 or 32 bits, each would become 1,
    // which is in range, so a parser that narrows before it checks would accept them.
    for (const std::string bad :
         {"0", "1025", "-1", "+5", " 5", "5 ", "", "18446744073709551617", "4294967297"}) {
      EXPECT_EQ(parse({"apply", "--config", "c", flag, bad}).kind, CommandLine::UsageError)
          << flag << " \"" << bad << '"';
    }
    // The upper end belongs to the range: 1024 passes where 1025 above is refused.
    EXPECT_EQ(parse({"apply", "--config", "c", flag, "1024"}).kind, CommandLine::Run) << flag;
  }
  // Here --destroy is an option of plan, not the destroy command, and it goes together with --out.
  cl = parse({"plan", "--config", "c", "--destroy", "--out", "d.plan"});
  EXPECT_TRUE(cl.options.destroy);
  // The plugin is found when the command runs; leaving it out is no error.
  EXPECT_EQ(parse({"validate", "--config", "c"}).kind, CommandLine::Run);
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Every command and state subcommand, as its words.
const std::vector<std::vector<std::string>> kCommands = {
    {"validate"},      {"plan"},          {"apply"},       {"destroy"},     {"show"},
    {"state", "list"}, {"state", "show"}, {"state", "rm"}, {"state", "mv"}, {"taint"},
    {"untaint"},       {"schema"},        {"import"},      {"graph"},       {"fmt"}};

// Joins words with single blanks; an empty list gives an empty string. The result goes into
// expected messages and usage lines, so it must match the way the parser spells a command, as in
// "state rm".
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(CommandTable, EachCommandRefusesAnotherCommandsOptionAndNamesItsOwners) {
  const struct {
    std::vector<std::string> command;
    // owners is either a list of commands or, when a single command takes the option, a whole
    // phrase beginning "an option of". The check below picks the sentence around it by that
    // beginning.
    std::string option, owners;
  } cases[] = {
      {{"validate"},
       "--state",
       "plan, apply, destroy, show, state list, state show, state rm, "
       "state mv, state pull, state push, taint, untaint, import, workspace list, "
       "workspace show, workspace new, workspace select, workspace delete, graph"},
      {{"plan"}, "--auto-approve", "apply, destroy"},
      {{"apply"}, "--out", "an option of plan"},
      {{"destroy"}, "--replace", "plan, apply"},
      {{"show"}, "--parallelism", "plan, apply, destroy, graph"},
      {{"state", "list"},
       "--lock-timeout",
       "plan, apply, destroy, state rm, state mv, state push, taint, "
       "untaint, import, workspace delete"},
      {{"state", "show"}, "--json", "validate, plan, apply, destroy, show"},
      {{"state", "rm"}, "--target", "plan, apply, destroy"},
      {{"state", "mv"}, "--plugin", "validate, plan, apply, destroy, schema, import, graph"},
      {{"taint"}, "--call-timeout", "validate, plan, apply, destroy, schema, import, graph"},
      {{"untaint"}, "--log", "validate, plan, apply, destroy, schema, import, graph"},
      {{"schema"},
       "--config",
       "validate, plan, apply, destroy, show, state list, state show, "
       "state rm, state mv, state pull, state push, taint, untaint, import, workspace list, "
       "workspace show, workspace new, workspace select, workspace delete, graph"},
      {{"import"}, "--detailed-exitcode", "an option of plan"},
      {{"fmt"}, "--plan", "an option of graph"},
      {{"graph"}, "--check", "an option of fmt"},
  };
  // The rows leave out --config even for commands that require it. destroy with --replace must
  // still be told about --replace, so an option of another command is reported before a missing
  // required one.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.command;
    args.push_back(c.option);
    // A value for those that take one: refused all the same.
    args.push_back("v");
    CommandLine cl = parse(args);
    ASSERT_EQ(cl.kind, CommandLine::UsageError) << joined(args);
    // For apply with --out this gives "(it is an option of plan)", and for destroy with --replace
    // "(it is one of plan, apply)".
    const std::string owners = c.owners.rfind("an option", 0) == 0
                                   ? "(it is " + c.owners + ")"
                                   : "(it is one of " + c.owners + ")";
    EXPECT_EQ(cl.error, c.option + " is not an option of " + joined(c.command) + " " + owners);
    // The usage shown is that of the command typed, not of those that own the option.
    EXPECT_EQ(cl.text.rfind("usage: plugin-host " + joined(c.command), 0), 0u) << cl.text;
  }
}

TEST(CommandTable, HelpWorksOnEveryCommandWhateverElseIsGiven) {
  // Every command is tried with every tail, including words it would otherwise refuse: "plan t.a"
  // is an error, yet "plan t.a --help" must give help. A new command belongs in kCommands to be
  // covered here.
  for (const auto& command : kCommands) {
    // Alone, after positional words, and after a missing required option
    // or address: help wins over what is still wrong.
    for (const std::vector<std::string>& tail : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"t.a", "--help"}, {"x.plan", "-h"}, {"--no-color", "-h"}}) {
      std::vector<std::string> args = command;
      args.insert(args.end(), tail.begin(), tail.end());
      CommandLine cl = parse(args);
      ASSERT_EQ(cl.kind, CommandLine::Help) << joined(args) << ": " << cl.error;
      // For two-word commands the prefix includes the subcommand, so "state rm -h" may not fall
      // back to the usage of state as a whole.
      EXPECT_EQ(cl.text.rfind("usage: plugin-host " + joined(command), 0), 0u) << cl.text;
      EXPECT_THAT(cl.text, HasSubstr("  --help"));
    }
  }
  // Both ways of asking must lead to the same text.
  EXPECT_EQ(parse({"help", "state", "rm"}).text, parse({"state", "rm", "-h"}).text);
}

TEST(CommandTable, PositionalWordsMayFollowTheOptionsAndDashesEndThem) {
  // --auto-approve takes no value, so the word after it is the plan file and must not be swallowed
  // by the option.
  CommandLine cl = parse({"apply", "--auto-approve", "saved.plan"});
  ASSERT_EQ(cl.kind, CommandLine::Run) << cl.error;
  EXPECT_EQ(cl.options.planFile, "saved.plan");
  EXPECT_TRUE(cl.options.autoApprove);

  // Options stand before, between and after the addresses, which must come out in the order typed.
  // After "--" a word is positional even with a leading dash, so "-odd.name" is an address and not
  // an unknown option.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> addresses;
  } cases[] = {
      {{"taint", "--state", "s.json", "t.a"}, {"t.a"}},
      {{"untaint", "--lock-timeout=1s", "t.a", "--no-color"}, {"t.a"}},
      {{"state", "rm", "--state", "s.json", "t.a", "--no-color", "t.b"}, {"t.a", "t.b"}},
      {{"state", "mv", "t.a", "--state=s.json", "t.b"}, {"t.a", "t.b"}},
      {{"state", "show", "--", "-odd.name"}, {"-odd.name"}},
      {{"import", "--config", "c.json", "t.a", "--state", "s.json", "ref/1"}, {"t.a"}},
      // A word that names a command is a positional word once a command is given.
      {{"state", "rm", "plan", "list"}, {"plan", "list"}},
  };
  for (const auto& c : cases) {
    cl = parse(c.args);
    ASSERT_EQ(cl.kind, CommandLine::Run) << joined(c.args) << ": " << cl.error;
    // For import only the first word is an address. The second, "ref/1", must stay out of this
    // list.
    EXPECT_EQ(cl.options.addresses, c.addresses) << joined(c.args);
  }
  // The second positional word of import is kept in importId. The "--" may stand between the two
  // words, and it lets the id begin with a dash.
  EXPECT_EQ(parse({"import", "--config", "c.json", "t.a", "--", "-id"}).options.importId, "-id");

  // After "--" even "--json", which plan does take, is a stray word, and the message calls it an
  // argument. A bare --refresh is refused rather than read as true or given the next word as its
  // value.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"plan", "--config", "c", "stray"}, "plan takes no argument \"stray\""},
      {{"plan", "--config", "c", "--", "--json"}, "plan takes no argument \"--json\""},
      {{"apply", "a.plan", "b.plan"}, "apply takes one PLANFILE"},
      {{"plan", "--config", "c", "--config", "d"}, "--config is given twice"},
      {{"plan", "--config", "c", "--refresh"},
       "--refresh takes its value after \"=\": --refresh=false"},
      {{"state"}, "state needs list, show, rm, mv, pull or push"},
  };
  for (const auto& c : refused) {
    cl = parse(c.args);
    // A row of the wrong kind ends the test here, before its message is compared.
    ASSERT_EQ(cl.kind, CommandLine::UsageError) << joined(c.args);
    EXPECT_EQ(cl.error, c.error);
  }
}

}  // namespace
}  // namespace host
