// The program's settings from three places, each over the one before:
//
//   a file  (--config FILE, or KELVO_CONFIG): "key = value" lines, "#" comments,
//           each key an option without its dashes ("max-upload = 64M")
//   the environment: KELVO_ and the option's name in capitals, dashes as
//           underscores (KELVO_MAX_UPLOAD=64M)
//   the command line: --max-upload 64M, or --max-upload=64M
//
// The options are the ones the usage text lists, so that an option added
// there is at once a key and a variable too. Commands (--jobs, --backup,
// ...) are taken from the command line only: an environment left over from
// another program must never turn the server into a one-off command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"

namespace kelvo::server {

struct OptionSpec {
  std::string flag;         // "--max-upload"
  std::string placeholder;  // "SIZE"; empty for a switch
  std::string help;         // the usage's words, continuation lines joined
  std::string defaultText;  // what "(default ...)" says, or empty

  bool TakesValue() const { return !placeholder.empty(); }
  std::string Key() const { return flag.substr(2); }  // "max-upload"
  std::string Variable() const;                       // "KELVO_MAX_UPLOAD"
};

// The options of a usage text: each line "  --name VALUE   help" or
// "  --name   help", help going on over the more indented lines below.
std::vector<OptionSpec> OptionsOfUsage(std::string_view usage);

enum class SettingSource { Default, File, Environment, Flag };

struct Setting {
  const OptionSpec* option = nullptr;
  std::string value;  // a switch's is "true" or "false"
  SettingSource source = SettingSource::Default;
  std::string origin;  // "KELVO_PORT", "/etc/kelvo-server/conf:3", "--port"
};

class Configuration {
 public:
  // `commands` are the flags taken from the command line only.
  Configuration(std::vector<OptionSpec> options, std::vector<std::string> commands);

  // Reads the command line (argv[1..]), the environment (NAME=VALUE
  // entries, as environ holds them) and the file that --config or
  // KELVO_CONFIG names. Refused, saying where: an unknown option or key
  // (with its line), a value missing, a switch's value that is not true or
  // false, a command in the file.
  Result<void> Read(const std::vector<std::string>& args,
                    const std::vector<std::string>& environment);

  // What is set, one a setting, the winner of the three places, in the
  // usage's order, then the commands in the order given. --config itself is
  // not among them.
  std::vector<Setting> Given() const;

  // Every option that is a setting, with its value and where it came from,
  // for --print-config: "key = value  # where". A database URL's password
  // is shown as ***.
  std::string Printed() const;

  const std::vector<OptionSpec>& options() const { return options_; }

 private:
  const OptionSpec* Find(std::string_view flag) const;
  bool IsCommand(std::string_view flag) const;
  Result<void> ReadFile(const std::string& path);
  void Set(const OptionSpec& option, std::string value, SettingSource source, std::string origin);

  std::vector<OptionSpec> options_;
  std::vector<std::string> commands_;
  std::vector<Setting> settings_;  // one an option, Default when not set
  std::vector<Setting> commandsGiven_;
  std::string file_;  // the --config file read, if any
};

// "true"/"false" for the words a switch takes in a file or a variable
// (true, yes, on, 1; false, no, off, 0); false when it is none of them.
bool ReadSwitch(std::string_view text, std::string& value);

}  // namespace kelvo::server
