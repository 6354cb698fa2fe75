// The program's settings from a file, the environment and the command line,
// as an operator gives them: which wins, what a mistake says (with its line),
// a password never shown; the unit file and the README agree.
#include "Config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;

// The program run with exactly these variables in its environment.
ProgramRun RunWith(const TempDir& dir, const std::string& environment, const std::string& args) {
  return RunCommand(dir, "cd " + dir.path().string() + " && env -i " + environment + " " +
                             KELVO_SERVER_EXE + " " + args);
}

// "value  # where" of a setting as --print-config shows it.
std::string Shown(const std::string& printed, const std::string& key) {
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " ", 0) != 0) continue;
    size_t eq = line.find(" = ");
    return line.substr(eq + 3);
  }
  return "(not shown)";
}

TEST(Config, TheCommandLineWinsOverTheEnvironmentWhichWinsOverTheFile) {
  TempDir dir;
  std::ofstream(dir.path() / "kelvo.conf") << "# settings\n\nport = 9001\nquiet = yes\n";
  std::ofstream(dir.path() / "other.conf") << "port = 9005\n";
  const std::string file = (dir.path() / "kelvo.conf").string();
  struct {
    const char* name;
    std::string environment, args;
    const char* port;  // as shown
    const char* quiet;
  } cases[] = {
      {"defaults", "", "", "8080  # default", "false  # default"},
      {"file", "", "--config kelvo.conf", "", ""},
      {"file named by the environment", "KELVO_CONFIG=kelvo.conf", "", "", ""},
      {"environment over file", "KELVO_PORT=9002 KELVO_QUIET=0", "--config kelvo.conf",
       "9002  # environment KELVO_PORT", "false  # environment KELVO_QUIET"},
      {"flag over environment and file", "KELVO_PORT=9002", "--config kelvo.conf --port 9003",
       "9003  # command line --port", ""},
      {"flag over environment", "KELVO_PORT=9002", "--port=9004", "9004  # command line --port",
       "false  # default"},
      {"flag over file", "", "--config kelvo.conf --port 9003 --quiet",
       "9003  # command line --port", "true  # command line --quiet"},
      {"an empty variable is not set", "KELVO_PORT=", "", "8080  # default", "false  # default"},
      {"--config over KELVO_CONFIG", "KELVO_CONFIG=kelvo.conf", "--config other.conf",
       "9005  # file ", "false  # default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = RunWith(dir, c.environment, c.args + " --print-config");
    ASSERT_EQ(run.exit, 0) << run.err;
    std::string port = *c.port ? c.port : "9001  # file " + file + ":3";
    std::string quiet = *c.quiet ? c.quiet : "true  # file " + file + ":4";
    if (port == "9005  # file ") port += (dir.path() / "other.conf").string() + ":1";
    EXPECT_EQ(Shown(run.out, "port"), port) << run.out;
    EXPECT_EQ(Shown(run.out, "quiet"), quiet) << run.out;
  }
  // Each option has its variable, named from it.
  ProgramRun all =
      RunWith(dir,
              "KELVO_HOST=0.0.0.0 KELVO_MAX_UPLOAD=8M KELVO_LOG_FORMAT=json "
              "KELVO_METRICS_ALLOW=10.0.0.0/8 KELVO_KEEP_DAYS=90 KELVO_DRAIN_TIMEOUT=3",
              "--print-config");
  ASSERT_EQ(all.exit, 0) << all.err;
  for (auto [key, value] : std::map<std::string, std::string>{{"host", "0.0.0.0"},
                                                              {"max-upload", "8M"},
                                                              {"log-format", "json"},
                                                              {"metrics-allow", "10.0.0.0/8"},
                                                              {"keep-days", "90"},
                                                              {"drain-timeout", "3"}}) {
    std::string variable = "KELVO_";
    for (char ch : key) variable += ch == '-' ? '_' : static_cast<char>(std::toupper(ch));
    EXPECT_EQ(Shown(all.out, key), value + "  # environment " + variable) << all.out;
  }
}

TEST(Config, MistakesAreRefusedSayingWhere) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  std::string unknown = write("unknown.conf", "port = 9001\n# a comment\nprot = 9002\n");
  std::string command = write("command.conf", "jobs = true\n");
  std::string twice = write("twice.conf", "host = a\n\nhost = b\n");
  std::string noEquals = write("noequals.conf", "port 9001\n");
  std::string badSwitch = write("switch.conf", "quiet = maybe\n");
  std::string badValue = write("value.conf", "\n\nport = abc\n");
  struct {
    std::string environment, args, says;
  } cases[] = {
      {"", "--config unknown.conf",
       unknown + ":3: unknown setting \"prot\" (the keys are the options without their dashes, "
                 "such as port or db)"},
      {"", "--config command.conf",
       command + ":1: \"jobs\" is a command, not a setting: give --jobs on the command line"},
      {"", "--config twice.conf", twice + ":3: \"host\" is set twice (first on line 1)"},
      {"", "--config noequals.conf",
       noEquals + ":1: not a setting (a line is \"key = value\"): port 9001"},
      {"", "--config switch.conf", badSwitch + ":1: \"quiet\" takes true or false"},
      {"", "--config value.conf", badValue + ":3: --port takes 0 to 65535"},
      {"", "--config missing.conf",
       "cannot read the configuration file " + (dir.path() / "missing.conf").string()},
      {"KELVO_PORT=abc", "", "the environment variable KELVO_PORT: --port takes 0 to 65535"},
      {"KELVO_QUIET=maybe", "",
       "the environment variable KELVO_QUIET takes true or false, not \"maybe\""},
      {"", "--prot 1", "unknown option --prot"},
      {"", "--port", "--port needs a value"},
      {"", "--quiet=yes", "--quiet takes no value"},
      {"", "--log-format xml", "--log-format takes text or json"},
      {"", "--metrics-allow 10.0.0.0/40",
       "--metrics-allow takes networks such as 127.0.0.0/8,::1; not 10.0.0.0/40"},
      {"", "--keep-days 0", "--keep-days takes 1 to 36500"},
      // 2^44 MB does not fit in the size: refused, not wrapped round to 1 MB.
      {"", "--max-upload 17592186044417M", "--max-upload takes a size such as 32M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.environment);
    ProgramRun run = RunWith(dir, c.environment, c.args);
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(run.err.rfind("kelvo-server: " + c.says + "\n", 0), 0u) << run.err;
  }
  // A command from the environment is not taken: the server does not turn
  // into a listing because a variable of that name is set.
  ProgramRun listed = RunWith(dir, "KELVO_JOBS=1 KELVO_VERSION=1", "--print-config");
  EXPECT_EQ(listed.exit, 0) << listed.err;
  EXPECT_EQ(listed.out.find("jobs"), std::string::npos) << listed.out;
}

TEST(Config, PasswordsInDatabaseUrlsAreNeverShown) {
  TempDir dir;
  std::ofstream(dir.path() / "db.conf")
      << "db = postgresql://kelvo:s3cret@db.example/kelvo?connect_timeout=5\n";
  struct {
    std::string environment, args, shown;
  } cases[] = {
      {"", "--config db.conf",
       "postgresql://kelvo:***@db.example/kelvo?connect_timeout=5  # file " +
           (dir.path() / "db.conf").string() + ":1"},
      {"KELVO_DB='postgres://kelvo:s3cret@db.example/kelvo'", "",
       "postgres://kelvo:***@db.example/kelvo  # environment KELVO_DB"},
      {"", "--db 'postgresql://kelvo@db.example/kelvo?password=s3cret&sslmode=require'",
       "postgresql://kelvo@db.example/kelvo?password=***&sslmode=require  # command line --db"},
      {"", "--db jobs.db", "jobs.db  # command line --db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ProgramRun run = RunWith(dir, c.environment, c.args + " --print-config");
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Shown(run.out, "db"), c.shown) << run.out;
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
  }
}

TEST(Config, OptionsAreReadFromTheUsage) {
  auto options = OptionsOfUsage(
      "usage: x\n"
      "  --host ADDR          address (default 127.0.0.1)\n"
      "  --quiet              no log\n"
      "  --long-one N\n"
      "                       words on the next line\n"
      "                       (default 7; or less)\n"
      "Not an option line.\n");
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].flag, "--host");
  EXPECT_EQ(options[0].placeholder, "ADDR");
  EXPECT_EQ(options[0].defaultText, "127.0.0.1");
  EXPECT_FALSE(options[1].TakesValue());
  EXPECT_EQ(options[2].Key(), "long-one");
  EXPECT_EQ(options[2].Variable(), "KELVO_LONG_ONE");
  EXPECT_EQ(options[2].help, "words on the next line (default 7; or less)");
  EXPECT_EQ(options[2].defaultText, "7; or less");
}

// Read's own answer, before the program words it: a mistake is refused with
// the same words, and nothing read after it is taken.
TEST(Config, ReadRefusesAMistakeAndTakesWhatIsRight) {
  const auto options = OptionsOfUsage(
      "usage: x\n"
      "  --port N             port\n"
      "  --quiet              no log\n"
      "  --config FILE        settings\n"
      "  --jobs               list\n");
  struct {
    std::vector<std::string> args, environment;
    const char* says;  // empty: read
  } cases[] = {
      {{"--port", "9"}, {}, ""},
      {{"--quiet"}, {"KELVO_PORT=7"}, ""},
      {{"--prot", "1"}, {}, "unknown option --prot"},
      {{"--quiet=yes"}, {}, "--quiet takes no value"},
      {{},
       {"KELVO_QUIET=maybe"},
       "the environment variable KELVO_QUIET takes true or false, not \"maybe\""},
  };
  for (const auto& c : cases) {
    Configuration config(options, {"--jobs"});
    auto read = config.Read(c.args, c.environment);
    if (std::string(c.says).empty()) {
      EXPECT_TRUE(read.ok()) << read.error().reason;
      EXPECT_FALSE(config.Given().empty());
    } else {
      ASSERT_FALSE(read.ok()) << c.says;
      EXPECT_EQ(read.error().kind, ErrorKind::Refused);
      EXPECT_EQ(read.error().reason, c.says);
    }
  }
}

// --help lists the settings and commands an operator reaches for.
TEST(Config, HelpNamesTheOperatorsOptions) {
  TempDir dir;
  ProgramRun help = RunWith(dir, "", "--help");
  ASSERT_EQ(help.exit, 0);
  for (const char* option :
       {"--config FILE", "--print-config", "--log-format F", "--metrics-allow CIDR[,CIDR...]",
        "--keep-days N", "--backup FILE", "KELVO_PORT, KELVO_DB"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The example unit takes an environment file and keeps its database where
// the README says it is.
TEST(Config, TheUnitAndTheReadmeNameOneDatabase) {
  std::filesystem::path unitPath = KELVO_SERVER_UNIT;
  std::string unit = ReadFile(unitPath);
  std::string readme = ReadFile(unitPath.parent_path() / "README.md");
  EXPECT_NE(unit.find("\nEnvironmentFile=-/etc/kelvo-server/env\n"), std::string::npos) << unit;
  size_t at = unit.find("KELVO_DB=");
  ASSERT_NE(at, std::string::npos) << unit;
  std::string db = unit.substr(at + 9, unit.find_first_of(" \n", at + 9) - at - 9);
  EXPECT_EQ(db, "/var/lib/kelvo-server/jobs.db");
  EXPECT_NE(readme.find("--backup /var/lib/kelvo-server/backup-"), std::string::npos);
  EXPECT_NE(readme.find("--copy-from " + db), std::string::npos);
}

}  // namespace
}  // namespace kelvo::server
