#include "host/command_table.h"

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
      {{"pln"}, nullptr, "unknown command \"pln\""},
      {{"plan", "--plugin", "p", "--config", "c", "--auto-approve"},
       nullptr,
       "--auto-approve is an option of apply and destroy"},
      {{"show", "--refresh=false"}, nullptr, "unknown option --refresh=false"},
      {{"plan", "--plugin", "p", "--config", "c", "--refresh=no"},
       nullptr,
       "--refresh must be true or false"},
      {{"plan", "--plugin", "p", "--config", "c", "--json=yes"},
       nullptr,
       "unknown option --json=yes"},
      {{"plan", "--plugin"}, nullptr, "--plugin needs a value"},
      {{"plan", "--config", "c"}, nullptr, "--plugin is required"},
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

}  // namespace
}  // namespace host
