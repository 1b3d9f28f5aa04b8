/*
 * Checks the parser with tables of argument lists, then the exiting wrapper with death tests. The
 * tables call ParseCommandLine directly, since it returns its outcome and many cases can run in
 * one process. The wrapper ends the process, so its tests run it in a child and compare exit
 * status and stderr.
 */
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pkg/config/loader.h"

namespace dpx::config {
namespace {

using Outcome = CommandLine::Outcome;

TEST(CommandLine, ConfigOptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    // Defaults to false, so rows that leave it out also assert that the flag stays unset.
    bool check = false;
  };
  // The "--" and "positional" rows expect the default path because parsing stops before their
  // -config. The row with two -config options expects the second, "/f.yml".
  const Case cases[] = {
      {{"dpx_ztr"}, "/etc/quil/dpx_ztr.yml"},
      {{"dpx_ztr", "-config", "/a.yml"}, "/a.yml"},
      {{"dpx_ztr", "--config", "/b.yml"}, "/b.yml"},
      {{"dpx_ztr", "-config=/c.yml"}, "/c.yml"},
      {{"dpx_ztr", "--config=/d.yml"}, "/d.yml"},
      {{"dpx_ztr", "--config=a=b.yml"}, "a=b.yml"},
      {{"dpx_ztr", "-config", "/e.yml", "--config", "/f.yml"}, "/f.yml"},
      {{"dpx_ztr", "--", "-config", "/g.yml"}, "/etc/quil/dpx_ztr.yml"},
      {{"dpx_ztr", "positional", "-config", "/h.yml"}, "/etc/quil/dpx_ztr.yml"},
      {{"dpx_ztr", "--check-config", "--config", "/i.yml"}, "/i.yml", true},
      {{"dpx_ztr", "-config=/j.yml", "-check-config"}, "/j.yml", true},
      {{"dpx_ztr", "-check-config=false"}, "/etc/quil/dpx_ztr.yml", false},
  };
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine("dpx_ztr", c.args);
    // The joined arguments are printed on failure to tell which row broke.
    EXPECT_EQ(cl.outcome, Outcome::kRun) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(cl.config_path, c.path) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(cl.check_config, c.check) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(CommandLine, VersionRequest) {
  // The last row has an unknown option after --version and still expects kRun, because parsing
  // ends at --version.
  const std::vector<std::string> cases[] = {
      {"dpx_ztr", "--version"},
      {"dpx_ztr", "-version"},
      {"dpx_ztr", "--config", "/a.yml", "--version", "--no-such-option"},
  };
  for (const auto& args : cases) {
    CommandLine cl = ParseCommandLine("dpx_ztr", args);
    EXPECT_EQ(cl.outcome, Outcome::kRun) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_TRUE(cl.version) << fmt::format("{}", fmt::join(args, " "));
  }
  // The flag must also stay false on an ordinary command line.
  EXPECT_FALSE(ParseCommandLine("dpx_ztr", {"dpx_ztr", "--config", "/a.yml"}).version);
  EXPECT_NE(Usage("dpx_ztr", "dpx_ztr").find("  -version\n"), std::string::npos);
}

TEST(CommandLine, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string problem;
  };
  // Problems name the option with a single dash and without its value, so "--conf=x" is reported
  // as "-conf"; syntax errors quote the argument as typed. "--conf" also shows that abbreviations
  // of -config are not accepted.
  const Case cases[] = {
      {{"p", "-h"}, Outcome::kHelp, ""},
      {{"p", "--help"}, Outcome::kHelp, ""},
      {{"p", "-help"}, Outcome::kHelp, ""},
      {{"p", "-verbose"}, Outcome::kUsageError, "flag provided but not defined: -verbose"},
      {{"p", "--conf=x"}, Outcome::kUsageError, "flag provided but not defined: -conf"},
      {{"p", "-config"}, Outcome::kUsageError, "flag needs an argument: -config"},
      {{"p", "---config", "x"}, Outcome::kUsageError, "bad flag syntax: ---config"},
      {{"p", "-=x"}, Outcome::kUsageError, "bad flag syntax: -=x"},
      {{"p", "--check-config=yes"},
       Outcome::kUsageError,
       "invalid boolean value \"yes\" for -check-config"},
  };
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine("dpx_ztr", c.args);
    // Reads args[1] for the failure message, so each row needs an argument after the program name.
    EXPECT_EQ(cl.outcome, c.outcome) << c.args[1];
    EXPECT_EQ(cl.problem, c.problem) << c.args[1];
  }
}

TEST(CommandLineDeathTest, HelpExitsZeroWithOptionList) {
  // The expected text is a regular expression searched for in the child's stderr, hence the
  // escaped parentheses around the default.
  EXPECT_EXIT(GetConfigFilePathFromFlag("dpx_ztr", {"dpx_ztr", "--help"}),
              ::testing::ExitedWithCode(0),
              "Usage of dpx_ztr:\n  -check-config\n    \tcheck the configuration, the "
              "enumeration files and the frame definitions, then exit\n  -config string\n    "
              "\tpath to the configuration file \\(default \"/etc/quil/dpx_ztr.yml\"\\)");
}

TEST(CommandLineDeathTest, MalformedCommandLineExitsTwo) {
  // The problem line must come directly before the usage text.
  EXPECT_EXIT(GetConfigFilePathFromFlag("dpx_ztr", {"dpx_ztr", "-x"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of dpx_ztr:\n  -check-config");
  // Here -config is the last argument, so there is no path left to take.
  EXPECT_EXIT(GetConfigFilePathFromFlag("dpx_ztr", {"dpx_ztr", "--config"}),
              ::testing::ExitedWithCode(2), "flag needs an argument: -config");
}

}  // namespace
}  // namespace dpx::config
