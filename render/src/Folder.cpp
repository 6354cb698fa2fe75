#include "render/Folder.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Files.h"
#include "text/Json.h"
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

// The EPS written into After by a few threads of their own, handed over as
// they are made (at most LIMIT waiting): threads adding names to one folder
// at once spin on its lock in the kernel, and the threads making the EPS
// need not wait for them.
class Writers {
 public:
  using Write = std::function<void(size_t, const std::string&)>;
  Writers(size_t threads, size_t limit, Write write) : limit_(limit), write_(std::move(write)) {
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { Work(); });
  }
  ~Writers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Put(size_t k, std::string&& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < limit_; });
    queue_.emplace_back(k, std::move(bytes));
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [k, bytes] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      room_.notify_one();
      write_(k, bytes);
    }
  }

  size_t limit_;
  Write write_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::pair<size_t, std::string>> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// One converter a thread, opened once: opening one costs more than
// decoding a source (thousands of them in a folder).
struct Cp949 {
  iconv_t cd = iconv_open("UTF-8", "CP949");
  ~Cp949() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

std::optional<std::string> FromCp949(const std::string& in, std::string& why) {
  thread_local Cp949 converter;
  iconv_t cd = converter.cd;
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    why = "this system cannot decode code page 949";
    return std::nullopt;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the state a new text starts in
  std::string out(in.size() * 3 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  size_t src_left = in.size(), dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  if (rc == static_cast<size_t>(-1)) {
    why = "not code page 949 text (byte " + std::to_string(in.size() - src_left + 1) + ")";
    return std::nullopt;
  }
  out.resize(out.size() - dst_left);
  return out;
}

// The preamble is mixed in before the source, so a changed preamble gives every source a new hash
// and has it rendered again. The result is 16 hex digits, never empty, which lets an empty hash
// stand for "no match".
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

// Swaps the last four characters, so "eqn-12.tex" gives "eqn-12.eps". The name must end in ".tex",
// as Sources makes sure.
std::string EpsName(const std::string& tex_name) {
  return tex_name.substr(0, tex_name.size() - 4) + ".eps";
}

// The eqn-*.tex files of Before, by name.
std::optional<std::vector<std::string>> Sources(const std::string& before, std::string& why) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(before, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // "eqn-" and ".tex" take 8 characters together, so a longer name has at least one character
    // between them.
    if (n.rfind("eqn-", 0) == 0 && n.size() > 8 && n.compare(n.size() - 4, 4, ".tex") == 0 &&
        it->is_regular_file())
      names.push_back(n);
  }
  // An error while stepping through the folder also ends the loop above, so this catches a listing
  // that broke off halfway as well as a folder that did not open.
  if (ec) {
    why = "cannot read " + before + ": " + ec.message();
    return std::nullopt;
  }
  // A directory is listed in no set order; sorting keeps the messages and the batch the same from
  // run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// An "error" key settles the entry as refused, even when its value is not a string. Otherwise the
// entry is ok only when all three measures are there as numbers.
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
  auto json = ParseJson(*text);
  auto* object = json ? std::get_if<JsonObject>(&json->value) : nullptr;
  if (!object) {
    if (o.say)
      o.say(path + " is unreadable (" + (json ? "not an object" : json.error().reason) +
            "): rendering every source again");
    return record;
  }
  for (const auto& [name, j] : *object) record[name] = EntryOf(j);
  return record;
}

// The separator is a bare newline before the first entry and a comma with a newline after that, so
// no comma trails. The map keeps the entries in name order.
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

// A refused equation has no EPS to look for, so an equal hash is enough to keep the refusal
// without asking TeX again. A rendered one is redone if its EPS is gone.
bool StillGood(const Entry* old, const std::string& hash, const std::string& eps_path) {
  return old && old->hash == hash && (!old->ok || fs::exists(eps_path));
}

// The two lists run in parallel: names[k] is the output of math[k], and the results come back
// under the same index.
struct Plan {
  std::vector<std::string> names;  // EPS names to render, in order
  std::vector<std::string> math;
};

// What one source is: read, hashed, unchanged since the record or its math.
struct Look {
  std::string hash;
  bool read = false, unchanged = false;
  std::optional<std::string> math;
  std::string why = "cannot read the file";
};

// Keeps the unchanged entries and lists the rest; sources that are no
// equation at all are refused here, without TeX.
Plan PlanWork(FolderReport& rep, const std::vector<std::string>& sources,
              const std::map<std::string, Entry>& old, const FolderOptions& o) {
  // The files are read and decoded on a few threads: thousands of them
  // otherwise take longer than TeX's run over them.
  std::vector<Look> looks(sources.size());
  std::atomic<size_t> next{0};
  auto look = [&] {
    for (size_t k; (k = next++) < sources.size();) {
      Look& l = looks[k];
      std::string eps = EpsName(sources[k]);
      auto bytes = ReadFile(rep.before + "/" + sources[k]);
      if (!bytes) continue;
      l.read = true, l.hash = Hash(*bytes);
      auto it = old.find(eps);
      l.unchanged =
          StillGood(it == old.end() ? nullptr : &it->second, l.hash, rep.after + "/" + eps);
      if (l.unchanged) continue;
      if (auto math = SourceMath(*bytes))
        l.math = std::move(*math);
      else
        l.why = math.error().reason;
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < std::min<size_t>(4, sources.size() / 64 + 1); ++t)
    threads.emplace_back(look);
  look();
  for (auto& t : threads) t.join();
  Plan plan;
  for (size_t k = 0; k < sources.size(); ++k) {
    const std::string& name = sources[k];
    std::string eps = EpsName(name);
    Look& l = looks[k];
    if (l.unchanged) {
      rep.entries[eps] = old.at(eps);
      continue;
    }
    rep.entries[eps] = Entry{name, l.hash, false, {}, {}};
    if (l.math) {
      plan.names.push_back(eps);
      plan.math.push_back(std::move(*l.math));
      continue;
    }
    rep.entries[eps].error = l.why;
    ++rep.rendered, ++rep.refused;
    if (o.say) o.say(name + ": " + l.why);
    fs::remove(rep.after + "/" + eps);
  }
  return plan;
}

// Writes each result: the EPS, or the error (and no stale EPS).
bool Apply(FolderReport& rep, const Plan& plan, const std::vector<Rendered>& results,
           const std::vector<char>& written, const FolderOptions& o, std::string& why) {
  for (size_t k = 0; k < results.size(); ++k) {
    Entry& e = rep.entries[plan.names[k]];
    std::string path = rep.after + "/" + plan.names[k];
    ++rep.rendered;
    if (results[k]) {
      e.ok = true, e.box = results[k]->box;
      if (written[k]) continue;
      why = "cannot write " + path;
      return false;
    }
    const Error& failed = results[k].error();
    const bool refused = failed.kind == ErrorKind::Refused;
    e.error = ErrorText(failed);
    if (!refused) e.hash.clear();  // a failed run, not the source: try again next time
    ++rep.refused;
    fs::remove(path);
    if (o.say)
      o.say(e.source +
            (CheckOf(failed) ? ": refused: "
             : refused       ? ": TeX refused it: "
                             : ": not rendered: ") +
            e.error);
  }
  return true;
}

}  // namespace

Result<FolderReport> RenderFolder(const std::string& documents, const FolderOptions& o) {
  FolderReport rep;
  rep.before = documents + "/Kelvo Transform/Before";
  rep.after = documents + "/Kelvo Transform/After";
  std::string why;
  auto sources = Sources(rep.before, why);
  if (!sources) return Error(ErrorKind::NotFound, why);
  std::error_code ec;
  fs::create_directories(rep.after, ec);
  if (ec) return Error(ErrorKind::Internal, "cannot make " + rep.after + ": " + ec.message());
  Plan plan = PlanWork(rep, *sources, ReadRecord(rep.after + "/" + kRecord, o), o);
  if (!plan.math.empty() && o.say)
    o.say("rendering " + std::to_string(plan.math.size()) + " of " +
          std::to_string(sources->size()) + " equations (the others are unchanged)");
  // Each EPS is written as it is made, and its bytes dropped: the memory
  // taken stays the same for ten or ten thousand equations.
  std::vector<Rendered> results(plan.math.size(), Error(ErrorKind::Internal, "not rendered"));
  std::vector<char> written(plan.math.size(), 0);
  {
    // Four writers: six took a tenth more processor time for no less wall
    // time, two or three made the folder wait for them.
    Writers writers(4, 64, [&](size_t k, const std::string& eps) {
      written[k] = WriteFileAtomic(rep.after + "/" + plan.names[k], eps);
    });
    RenderEquations(plan.math, o.render, [&](size_t k, Rendered&& r) {
      if (r) {
        writers.Put(k, std::move(r->eps));
        std::string().swap(r->eps), std::string().swap(r->pdf), std::string().swap(r->svg);
      }
      results[k] = std::move(r);
    });
  }
  if (!Apply(rep, plan, results, written, o, why)) return Error(ErrorKind::Internal, why);
  if (!WriteFileAtomic(rep.after + "/" + kRecord, RecordText(rep.entries)))
    return Error(ErrorKind::Internal, "cannot write " + rep.after + "/" + kRecord);
  return rep;
}

Result<std::string> SourceMath(const std::string& bytes) {
  std::string s = bytes;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::string why;
  auto utf8 = FromCp949(s, why);
  if (!utf8) return Error(ErrorKind::Refused, why);
  if (utf8->size() < 2 || utf8->front() != '$' || utf8->back() != '$')
    return Error(ErrorKind::Refused, "not an equation source: it must be $...$");
  return utf8->substr(1, utf8->size() - 2);
}

}  // namespace kelvo::render
