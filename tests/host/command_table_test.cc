// The command line through the command table: what each command takes, its
// help, and the answers to mistakes.
#include "host/cli/command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace host {
namespace {

TEST(CommandTableTest, ParsesEachCommandsPositionalsAndOptions) {
  CommandLine cl = ParseCommandLine({"apply", "saved.plan", "--plugin", "p", "--auto-approve",
                                     "--parallelism", "3", "--protocol=5"},
                                    nullptr);
  ASSERT_EQ(cl.kind, CommandLine::Run) << cl.error;
  EXPECT_EQ(cl.options.command, Command::Apply);
  EXPECT_EQ(cl.options.planFile, "saved.plan");
  EXPECT_TRUE(cl.options.autoApprove);
  EXPECT_EQ(cl.options.parallelism, 3);
  EXPECT_EQ(cl.options.protocols, "5");

  cl = ParseCommandLine({"plan", "--plugin", "p", "--config", "c.json", "--refresh=false",
                         "--target", "t.a", "--target", "t.b", "--json"},
                        "warn");
  ASSERT_EQ(cl.kind, CommandLine::Run) << cl.error;
  EXPECT_FALSE(cl.options.refresh);
  EXPECT_EQ(cl.options.targets, (std::vector<std::string>{"t.a", "t.b"}));
  EXPECT_TRUE(cl.options.json);
  EXPECT_EQ(cl.options.logLevel, LogLevel::Warn);

  cl = ParseCommandLine({"state", "rm", "t.a", "t.b", "--state", "s.json"}, nullptr);
  ASSERT_EQ(cl.kind, CommandLine::Run) << cl.error;
  EXPECT_EQ(cl.options.stateCommand, "rm");
  EXPECT_EQ(cl.options.addresses, (std::vector<std::string>{"t.a", "t.b"}));

  EXPECT_EQ(ParseCommandLine({"--version"}, nullptr).kind, CommandLine::Version);
  EXPECT_EQ(ParseCommandLine({"state", "--help"}, nullptr).kind, CommandLine::Help);
}

TEST(CommandTableTest, RefusesWhatACommandDoesNotTake) {
  const struct {
    std::vector<std::string> args;
    const char* logLevel;
    std::string error;
  } cases[] = {
      {{}, nullptr, "no command given"},
      {{"pln"}, nullptr, "unknown command \"pln\"; did you mean plan?"},
      {{"plan", "--plugin", "p", "--config", "c", "--auto-approve"},
       nullptr,
       "--auto-approve is an option of apply and destroy"},
      {{"show", "--refresh=false"}, nullptr, "--refresh is an option of plan, apply and destroy"},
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
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine(c.args, c.logLevel);
    EXPECT_EQ(cl.kind, CommandLine::UsageError) << c.error;
    EXPECT_EQ(cl.error, c.error);
  }
}

using ::testing::HasSubstr;
using ::testing::Not;

CommandLine parse(std::vector<std::string> args) { return ParseCommandLine(args, nullptr); }

TEST(CommandTable, EachCommandsHelpShowsItsOwnUsageAndOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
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
    EXPECT_EQ(cl.text.rfind(c.usage, 0), 0u) << cl.text;
    for (const auto& s : c.has) EXPECT_THAT(cl.text, HasSubstr(s));
    for (const auto& s : c.hasNot) EXPECT_THAT(cl.text, Not(HasSubstr(s)));
  }
  EXPECT_EQ(parse({"--help"}).text, UsageText());
}

TEST(CommandTable, MistakesSayWhatIsWrongAndWhatWasMeant) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"apply", "--auto-aprove"},
            "unknown option --auto-aprove; did you mean --auto-approve?"},
           {{"plan", "--auto-aprove"},
            "unknown option --auto-aprove; did you mean --auto-approve? (--auto-approve is an "
            "option of apply and destroy)"},
           {{"state", "list", "--json"},
            "--json is an option of validate, plan, apply, destroy and show"},
           {{"apply", "--config", "c", "--json"},
            "--json needs --auto-approve (or a PLANFILE): standard output is for programs, not "
            "for a question"},
           {{"show", "--target", "t.a"}, "--target is an option of plan, apply and destroy"},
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
  EXPECT_EQ(cl.options.lockTimeoutMs, 120000);
  EXPECT_TRUE(cl.options.noColor);
  for (const auto& [text, ms] : std::vector<std::pair<std::string, int>>{
           {"0", 0}, {"500ms", 500}, {"30s", 30000}, {"1h", 3600000}}) {
    EXPECT_EQ(parse({"taint", "t.a", "--lock-timeout", text}).options.lockTimeoutMs, ms) << text;
  }
  for (const std::string bad : {"-1s", "1d", "25h", "s", "1.5s"}) {
    EXPECT_EQ(parse({"taint", "t.a", "--lock-timeout", bad}).kind, CommandLine::UsageError) << bad;
  }
  // Past the type before the unit, wrapping when scaled, blanks around it.
  for (const std::string bad :
       {"9999999999999999999s", "9999999999999999h", " 30s", "30s ", "\t30s", "+30s", ""}) {
    EXPECT_EQ(parse({"taint", "t.a", "--lock-timeout", bad}).kind, CommandLine::UsageError)
        << '"' << bad << '"';
  }
  for (const std::string flag : {"--parallelism", "--call-timeout"}) {
    for (const std::string bad :
         {"0", "1025", "-1", "+5", " 5", "5 ", "", "18446744073709551617", "4294967297"}) {
      EXPECT_EQ(parse({"apply", "--config", "c", flag, bad}).kind, CommandLine::UsageError)
          << flag << " \"" << bad << '"';
    }
    EXPECT_EQ(parse({"apply", "--config", "c", flag, "1024"}).kind, CommandLine::Run) << flag;
  }
  cl = parse({"plan", "--config", "c", "--destroy", "--out", "d.plan"});
  EXPECT_TRUE(cl.options.destroy);
  // The plugin is found when the command runs; leaving it out is no error.
  EXPECT_EQ(parse({"validate", "--config", "c"}).kind, CommandLine::Run);
}

}  // namespace
}  // namespace host
