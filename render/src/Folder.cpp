#include "render/Folder.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "Files.h"
#include "text/Json.h"
#include "Threads.h"
#include "eqn/Translate.h"

namespace fs = std::filesystem;

namespace kelvo::render {

using text::Json;
using text::JsonNumber;
using text::JsonObject;
using text::JsonString;
using text::ParseJson;

namespace {

constexpr const char* kRecord = "equations.json";

std::optional<std::string> FromCp949(const std::string& in, std::string& why) {
  iconv_t cd = iconv_open("UTF-8", "CP949");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    why = "this system cannot decode code page 949";
    return std::nullopt;
  }
  std::string out(in.size() * 3 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  size_t src_left = in.size(), dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    why = "not code page 949 text (byte " + std::to_string(in.size() - src_left + 1) + ")";
    return std::nullopt;
  }
  out.resize(out.size() - dst_left);
  return out;
}

std::string Hash(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a 64
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  };
  mix(eqn::kTexPreamble);
  mix(bytes);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string EpsName(const std::string& tex_name) {
  return tex_name.substr(0, tex_name.size() - 4) + ".eps";
}

// The eqn-*.tex files of Before, by name.
std::optional<std::vector<std::string>> Sources(const std::string& before, std::string& why) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(before, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.rfind("eqn-", 0) == 0 && n.size() > 8 && n.compare(n.size() - 4, 4, ".tex") == 0 &&
        it->is_regular_file())
      names.push_back(n);
  }
  if (ec) {
    why = "cannot read " + before + ": " + ec.message();
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

Entry EntryOf(const Json& j) {
  auto str = [&](const char* k) { return j.Find(k) ? j.Find(k)->String() : std::nullopt; };
  auto num = [&](const char* k) { return j.Find(k) ? j.Find(k)->Number() : std::nullopt; };
  Entry e;
  e.source = str("source").value_or("");
  e.hash = str("source_hash").value_or("");
  if (j.Find("error")) {
    e.error = str("error").value_or("refused");
    return e;
  }
  if (auto w = num("width"), h = num("height"), d = num("depth"); w && h && d)
    e.ok = true, e.box = Box{*w, *h, *d};
  return e;
}

// The record of the last run; empty (with a line said) when it is unreadable.
std::map<std::string, Entry> ReadRecord(const std::string& path, const FolderOptions& o) {
  std::map<std::string, Entry> record;
  auto text = ReadFile(path);
  if (!text) return record;
  std::string why;
  auto json = ParseJson(*text, why);
  auto* object = json ? std::get_if<JsonObject>(&json->value) : nullptr;
  if (!object) {
    if (o.say)
      o.say(path + " is unreadable (" + (json ? "not an object" : why) +
            "): rendering every source again");
    return record;
  }
  for (const auto& [name, j] : *object) record[name] = EntryOf(j);
  return record;
}

std::string RecordText(const std::map<std::string, Entry>& entries) {
  std::string s = "{";
  const char* sep = "\n";
  for (const auto& [name, e] : entries) {
    s += sep + std::string("  ") + JsonString(name) + ": {\"source\": " + JsonString(e.source) +
         ", \"source_hash\": " + JsonString(e.hash);
    if (e.ok)
      s += ", \"width\": " + JsonNumber(e.box.width) + ", \"height\": " + JsonNumber(e.box.height) +
           ", \"depth\": " + JsonNumber(e.box.depth) + "}";
    else
      s += ", \"error\": " + JsonString(e.error) + "}";
    sep = ",\n";
  }
  return s + "\n}\n";
}

bool StillGood(const Entry* old, const std::string& hash, const std::string& eps_path) {
  return old && old->hash == hash && (!old->ok || fs::exists(eps_path));
}

struct Plan {
  std::vector<std::string> names;  // EPS names to render, in order
  std::vector<std::string> math;
};

// Keeps the unchanged entries and lists the rest; sources that are no
// equation at all are refused here, without TeX.
Plan PlanWork(FolderReport& rep, const std::vector<std::string>& sources,
              const std::map<std::string, Entry>& old, const FolderOptions& o) {
  Plan plan;
  for (const auto& name : sources) {
    std::string eps = EpsName(name);
    auto bytes = ReadFile(rep.before + "/" + name);
    Entry e{name, bytes ? Hash(*bytes) : "", false, {}, {}};
    auto it = old.find(eps);
    if (bytes &&
        StillGood(it == old.end() ? nullptr : &it->second, e.hash, rep.after + "/" + eps)) {
      rep.entries[eps] = it->second;
      continue;
    }
    std::string why = "cannot read the file";
    auto math = bytes ? SourceMath(*bytes, why) : std::nullopt;
    rep.entries[eps] = e;
    if (math) {
      plan.names.push_back(eps);
      plan.math.push_back(std::move(*math));
      continue;
    }
    rep.entries[eps].error = why;
    ++rep.rendered, ++rep.refused;
    if (o.say) o.say(name + ": " + why);
    fs::remove(rep.after + "/" + eps);
  }
  return plan;
}

// Writes the EPS of the rendered results on a few threads (hundreds of
// them are tens of megabytes); WRITTEN[k] tells whether result K's was.
std::vector<char> WriteEps(const std::string& after, const Plan& plan,
                           const std::vector<Rendered>& results) {
  std::vector<char> written(results.size(), 0);
  OnFewThreads(results.size(), [&](size_t k) {
    if (results[k].ok) written[k] = WriteFileAtomic(after + "/" + plan.names[k], results[k].eps);
  });
  return written;
}

// Writes each result: the EPS, or the error (and no stale EPS).
bool Apply(FolderReport& rep, const Plan& plan, const std::vector<Rendered>& results,
           const FolderOptions& o, std::string& why) {
  auto written = WriteEps(rep.after, plan, results);
  for (size_t k = 0; k < results.size(); ++k) {
    Entry& e = rep.entries[plan.names[k]];
    std::string path = rep.after + "/" + plan.names[k];
    ++rep.rendered;
    if (results[k].ok) {
      e.ok = true, e.box = results[k].box;
      if (written[k]) continue;
      why = "cannot write " + path;
      return false;
    }
    e.error = results[k].error;
    if (!results[k].refused) e.hash.clear();  // a failed run, not the source: try again next time
    ++rep.refused;
    fs::remove(path);
    if (o.say)
      o.say(e.source +
            (results[k].check     ? ": refused: "
             : results[k].refused ? ": TeX refused it: "
                                  : ": not rendered: ") +
            e.error);
  }
  return true;
}

}  // namespace

std::optional<FolderReport> RenderFolder(const std::string& documents, const FolderOptions& o,
                                         std::string& why) {
  FolderReport rep;
  rep.before = documents + "/Kelvo Transform/Before";
  rep.after = documents + "/Kelvo Transform/After";
  auto sources = Sources(rep.before, why);
  if (!sources) return std::nullopt;
  std::error_code ec;
  fs::create_directories(rep.after, ec);
  if (ec) {
    why = "cannot make " + rep.after + ": " + ec.message();
    return std::nullopt;
  }
  Plan plan = PlanWork(rep, *sources, ReadRecord(rep.after + "/" + kRecord, o), o);
  if (!plan.math.empty() && o.say)
    o.say("rendering " + std::to_string(plan.math.size()) + " of " +
          std::to_string(sources->size()) + " equations (the others are unchanged)");
  auto results = RenderEquations(plan.math, o.render);
  if (!Apply(rep, plan, results, o, why)) return std::nullopt;
  if (!WriteFileAtomic(rep.after + "/" + kRecord, RecordText(rep.entries))) {
    why = "cannot write " + rep.after + "/" + kRecord;
    return std::nullopt;
  }
  return rep;
}

std::optional<std::string> SourceMath(const std::string& bytes, std::string& why) {
  std::string s = bytes;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  auto utf8 = FromCp949(s, why);
  if (!utf8) return std::nullopt;
  if (utf8->size() < 2 || utf8->front() != '$' || utf8->back() != '$') {
    why = "not an equation source: it must be $...$";
    return std::nullopt;
  }
  return utf8->substr(1, utf8->size() - 2);
}

}  // namespace kelvo::render
