// How the plug-in reads an answer, reduced to what the server must survive:
// the error test on the raw text, and the equation marks ("$1" opens, the
// next "$" closes and takes the character after it; any other "$" is dropped
// with the character after it).
#pragma once

#include <string>
#include <vector>

namespace kelvo::server::test {

inline bool PluginSeesError(const std::string& answer) {
  return answer.find("404 Not Found") != std::string::npos ||
         answer.find("error[") != std::string::npos;
}

struct PluginText {
  std::string text;                    // equations replaced by "<<n>>"
  std::vector<std::string> equations;  // bodies between the marks
};

inline PluginText PluginExtract(const std::string& a) {
  PluginText out;
  size_t i = 0, n = a.size();
  while (i < n) {
    if (a[i] != '$') {
      out.text += a[i++];
      continue;
    }
    if (i + 1 < n && a[i + 1] == '1') {
      size_t j = a.find('$', i + 2);
      if (j == std::string::npos) {
        i += 2;
        continue;
      }
      out.equations.push_back(a.substr(i + 2, j - i - 2));
      out.text += "<<" + std::to_string(out.equations.size()) + ">>";
      i = j + 2;
      continue;
    }
    i += 2;
  }
  return out;
}

}  // namespace kelvo::server::test
