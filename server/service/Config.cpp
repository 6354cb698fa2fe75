/*
 * Works out the server's settings from three sources and remembers where each value came from.
 * OptionsOfUsage parses the usage text into the options, so that text decides which flags, file
 * keys and variables exist. Configuration keeps a Setting for each option that is neither a
 * command nor --config; Read then applies the file, the environment and the command line in that
 * order, each overwriting the one before. Given and Printed report the result, so they are of use
 * only after Read.
 */
#include "Config.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "Pg.h"
#include "StoreFactory.h"

namespace kelvo::server {
namespace {

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// "two a processor, at least 8" from "... (default two a processor, at least 8)".
std::string DefaultOf(const std::string& help) {
  size_t at = help.find("(default");
  if (at == std::string::npos) return "";
  // Skips the 8 characters of "(default" and counts its bracket as open. Nested brackets stay in
  // the text: "(default two (or so))" gives "two (or so)". An unclosed one gives "".
  size_t start = at + 8, depth = 1;
  while (start < help.size() && (help[start] == ':' || help[start] == ' ')) ++start;
  for (size_t i = start; i < help.size(); ++i) {
    if (help[i] == '(') ++depth;
    if (help[i] == ')' && --depth == 0) return help.substr(start, i - start);
  }
  return "";
}

const char* SourceName(SettingSource s) {
  switch (s) {
    case SettingSource::File:
      return "file";
    case SettingSource::Environment:
      return "environment";
    case SettingSource::Flag:
      return "command line";
    case SettingSource::Default:
      break;
  }
  return "default";
}

// The environment as name -> value, the first of a name kept as getenv does.
std::string Lookup(const std::vector<std::string>& environment, const std::string& name) {
  // The "=" must follow the name at once, so looking for KELVO_DB does not match "KELVO_DB_X=1". A
  // missing variable and an empty one both give "".
  for (const auto& e : environment)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return "";
}

std::string Shown(const std::string& value) {
  // A Postgres URL can carry a password, so it goes through pg::Redacted before it is printed.
  return IsPostgresUrl(value) ? pg::Redacted(value) : value;
}

// A mistake in a setting, said with where it was.
Error Mistake(std::string what) { return Error(ErrorKind::Refused, std::move(what)); }

}  // namespace

// The key "a-b" gives KELVO_A_B.
std::string OptionSpec::Variable() const {
  std::string v = "KELVO_";
  for (char c : Key())
    v += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

std::vector<OptionSpec> OptionsOfUsage(std::string_view usage) {
  std::vector<OptionSpec> options;
  size_t pos = 0;
  while (pos < usage.size()) {
    size_t end = usage.find('\n', pos);
    if (end == std::string_view::npos) end = usage.size();
    std::string_view line = usage.substr(pos, end - pos);
    pos = end + 1;
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    if (line.substr(indent, 2) == "--") {
      OptionSpec o;
      std::string_view rest = line.substr(indent);
      // Two spaces part the option from its help, one space the flag from its placeholder. "--port
      // N  the port" gives the flag "--port", the placeholder "N" and the help "the port". Without
      // such a gap the help comes from the lines below.
      size_t gap = rest.find("  ");
      std::string_view head = rest.substr(0, gap);
      size_t space = head.find(' ');
      o.flag = std::string(head.substr(0, space));
      if (space != std::string_view::npos) o.placeholder = Trim(head.substr(space + 1));
      if (gap != std::string_view::npos) o.help = Trim(rest.substr(gap));
      options.push_back(o);
    } else if (!options.empty() && indent > 2) {
      // A line indented by more than two spaces continues the help of the option above. Other
      // lines, such as headings, are passed over.
      std::string& help = options.back().help;
      help += (help.empty() ? "" : " ") + Trim(line);
    }
  }
  // Done after the loop, because a "(default ...)" may run over several lines of help.
  for (auto& o : options) o.defaultText = DefaultOf(o.help);
  return options;
}

bool ReadSwitch(std::string_view text, std::string& value) {
  // Works on a copy, so callers may pass the same string as `text` and `value`. When the word is
  // not recognised, `value` is left as it was.
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "true" || t == "yes" || t == "on" || t == "1")
    value = "true";
  else if (t == "false" || t == "no" || t == "off" || t == "0")
    value = "false";
  else
    return false;
  return true;
}

Configuration::Configuration(std::vector<OptionSpec> options, std::vector<std::string> commands)
    : options_(std::move(options)), commands_(std::move(commands)) {
  // Each Setting points into options_, so that vector must not grow or be replaced from here on.
  for (const auto& o : options_)
    if (!IsCommand(o.flag) && o.flag != "--config")
      settings_.push_back({&o, "", SettingSource::Default, ""});
}

const OptionSpec* Configuration::Find(std::string_view flag) const {
  for (const auto& o : options_)
    if (o.flag == flag) return &o;
  return nullptr;
}

bool Configuration::IsCommand(std::string_view flag) const {
  return std::find(commands_.begin(), commands_.end(), flag) != commands_.end();
}

void Configuration::Set(const OptionSpec& option, std::string value, SettingSource source,
                        std::string origin) {
  // Compares addresses, not flags: `option` must be an element of options_, as Find returns it. A
  // command or --config has no Setting, and for those nothing happens.
  for (auto& s : settings_)
    if (s.option == &option) {
      s.value = std::move(value);
      s.source = source;
      s.origin = std::move(origin);
    }
}

Result<void> Configuration::Read(const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment) {
  // The command line first, but applied last: it names the file, and it wins.
  struct Given {
    const OptionSpec* option;
    std::string value;
  };
  std::vector<Given> flags;
  // The variable is only the starting value. A --config on the command line replaces it, and the
  // last one given counts; an empty "--config=" means that no file is read.
  std::string file = Lookup(environment, "KELVO_CONFIG");
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool inline_ = false;
    // Splits at the first "=" only, so "--db=a=b" gives the flag "--db" and the value "a=b".
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_ = true;
    }
    const OptionSpec* o = Find(a);
    if (!o) return Mistake("unknown option " + a);
    if (o->TakesValue() && !inline_) {
      if (i + 1 >= args.size()) return Mistake(a + " needs a value");
      // The next argument is taken as the value whatever it looks like, even when it starts with
      // dashes.
      value = args[++i];
    } else if (!o->TakesValue()) {
      if (inline_) return Mistake(a + " takes no value");
      value = "true";
    }
    if (a == "--config")
      file = value;
    else
      flags.push_back({o, value});
  }
  if (!file.empty())
    if (auto read = ReadFile(file); !read) return read;
  // Goes by the known settings, so a KELVO_ variable that belongs to none of them is ignored
  // without an error.
  for (auto& s : settings_) {
    std::string name = s.option->Variable();
    std::string value = Lookup(environment, name);
    if (value.empty()) continue;  // an empty variable is one not set
    if (!s.option->TakesValue() && !ReadSwitch(value, value))
      return Mistake("the environment variable " + name + " takes true or false, not \"" +
                     Lookup(environment, name) + "\"");
    s.value = value;
    s.source = SettingSource::Environment;
    s.origin = name;
  }
  // Applied in the order given, so the last of a repeated flag wins. Commands are kept apart, in
  // order and with repeats, and have no place in settings_.
  for (auto& f : flags) {
    if (IsCommand(f.option->flag))
      commandsGiven_.push_back({f.option, f.value, SettingSource::Flag, f.option->flag});
    else
      Set(*f.option, f.value, SettingSource::Flag, f.option->flag);
  }
  return Ok();
}

Result<void> Configuration::ReadFile(const std::string& given) {
  std::error_code ec;
  // Made absolute so that messages and origins name the file whatever the working directory; if
  // that fails, the path is used as given.
  std::string path = std::filesystem::absolute(given, ec).lexically_normal().string();
  if (ec) path = given;
  std::ifstream in(path);
  if (!in) return Mistake("cannot read the configuration file " + path);
  file_ = path;
  std::string line;
  std::vector<std::pair<std::string, int>> seen;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string where = path + ":" + std::to_string(number);
    std::string text = Trim(line);
    // "#" starts a comment only at the beginning of a line. In "port = 80 # x" the value is "80 #
    // x".
    if (text.empty() || text[0] == '#') continue;
    size_t eq = text.find('=');
    if (eq == std::string::npos)
      return Mistake(where + ": not a setting (a line is \"key = value\"): " + text);
    std::string key = Trim(text.substr(0, eq)), value = Trim(text.substr(eq + 1));
    // Takes off one pair of quotes, which keeps spaces at the ends of a value that Trim would
    // remove. The size test keeps a lone quote from counting as both ends. A value of "" becomes
    // empty and is refused below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // A key written with its dashes counts as unknown, and so does config: a file cannot name
    // another file.
    const OptionSpec* o = key.rfind("--", 0) == 0 ? nullptr : Find("--" + key);
    if (!o || o->flag == "--config")
      return Mistake(where + ": unknown setting \"" + key +
                     "\" (the keys are the options without their dashes, such as port or db)");
    if (IsCommand(o->flag))
      return Mistake(where + ": \"" + key + "\" is a command, not a setting: give " + o->flag +
                     " on the command line");
    // Unlike repeated flags, a repeated key is an error, and the message names the line where it
    // was first set.
    for (const auto& [k, n] : seen)
      if (k == key)
        return Mistake(where + ": \"" + key + "\" is set twice (first on line " +
                       std::to_string(n) + ")");
    seen.push_back({key, number});
    if (value.empty()) return Mistake(where + ": \"" + key + "\" needs a value");
    if (!o->TakesValue() && !ReadSwitch(value, value))
      return Mistake(where + ": \"" + key + "\" takes true or false");
    // `where` becomes the origin, so Printed can point to the file and line of the value.
    Set(*o, value, SettingSource::File, where);
  }
  return Ok();
}

std::vector<Setting> Configuration::Given() const {
  std::vector<Setting> given;
  for (const auto& s : settings_)
    if (s.source != SettingSource::Default) given.push_back(s);
  // Settings come first, in the order of the usage text, then the commands in the order they were
  // given.
  given.insert(given.end(), commandsGiven_.begin(), commandsGiven_.end());
  return given;
}

std::string Configuration::Printed() const {
  std::string out = "# kelvo-server settings: a file < the environment < the command line";
  out += file_.empty() ? " (no file)\n" : " (file " + file_ + ")\n";
  size_t width = 0;
  // The longest key sets the width, so the equals signs line up.
  for (const auto& s : settings_) width = std::max(width, s.option->Key().size());
  for (const auto& s : settings_) {
    std::string key = s.option->Key(), padded = key;
    padded.resize(width, ' ');
    std::string line;
    if (s.source == SettingSource::Default) {
      // A default the usage gives as one value (before any "; ...") is
      // shown as a setting; one it describes in words, as a comment.
      const std::string& d = s.option->defaultText;
      // "8080; more" gives "8080", which is shown as a value; without a ";" the whole text is
      // taken. "two a processor" contains spaces and is shown as a comment.
      std::string value = Trim(d.substr(0, d.find(';')));
      // A switch whose usage names no default is off unless it is set.
      if (!s.option->TakesValue() && d.empty()) value = "false";
      if (!value.empty() && value.find(' ') == std::string::npos)
        line = padded + " = " + value + "  # default";
      else
        line = "# " + key + " is not set" + (d.empty() ? "" : " (default " + d + ")");
    } else {
      line = padded + " = " + Shown(s.value) + "  # " + SourceName(s.source) + " " + s.origin;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace kelvo::server
