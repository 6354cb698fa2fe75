#include "JobResources.h"

#include <future>
#include <memory>

#include "Limits.h"
#include "Text.h"
#include "render/OutputCheck.h"
#include "render/Render.h"
#include "render/TexCheck.h"

namespace kelvo::server {
namespace {

constexpr const char* kFormats[] = {"eps", "pdf", "svg"};

Error Refused(Reason reason, const std::string& detail = {}) {
  return AsError(MessageFor(reason, detail));
}

Error Failed(const Error& storeFailure) { return AsError(StoreFailure(storeFailure)); }

// A refused equation is kept as renderings of its own, whose bytes are this
// mark, the reason's name and its detail: any instance answers it again
// from the store, without TeX. No EPS, PDF or SVG starts so.
constexpr std::string_view kRefusedMark = "kelvo-refused\n";

struct KeptReason {
  const char* name;
  Reason reason;
};
constexpr KeptReason kKeptReasons[] = {{"not-allowed", Reason::EquationNotAllowed},
                                       {"too-long", Reason::EquationTooLong},
                                       {"tex", Reason::EquationRefused}};

// Keeps the refusal in every format and returns it (or the store's failure).
Error KeepRefusal(JobStore& store, int64_t jobId, int number, Reason reason,
                  const std::string& detail) {
  std::string bytes(kRefusedMark);
  for (const auto& k : kKeptReasons)
    if (k.reason == reason) bytes += std::string(k.name) + "\n" + detail;
  std::vector<EquationRendering> rows;
  for (const char* format : kFormats) rows.push_back({number, format, bytes, 0, 0, 0});
  if (auto kept = store.AddRenderings(jobId, rows); !kept) return Failed(kept.error());
  return Refused(reason, detail);
}

// The refusal a kept rendering stands for, if it stands for one.
std::string KeptOutputProblem(const std::string& format, const std::string& bytes) {
  if (format == "svg") return render::SvgProblem(bytes);
  if (format == "eps") return render::EpsProblem(bytes);
  return {};  // a PDF is Ghostscript's, made from an EPS that passed
}

std::optional<Error> KeptRefusal(const std::string& bytes) {
  if (bytes.compare(0, kRefusedMark.size(), kRefusedMark) != 0) return std::nullopt;
  size_t nl = bytes.find('\n', kRefusedMark.size());
  std::string name = bytes.substr(kRefusedMark.size(), nl - kRefusedMark.size());
  std::string detail = nl == std::string::npos ? "" : bytes.substr(nl + 1);
  for (const auto& k : kKeptReasons)
    if (name == k.name) return Refused(k.reason, detail);
  return Refused(Reason::EquationRefused, detail);
}

// The check's refusal as the server words it.
Reason ReasonOf(const render::CheckRefusal& check) {
  return check.kind == render::CheckKind::TooLong ? Reason::EquationTooLong
                                                  : Reason::EquationNotAllowed;
}

std::vector<EquationRendering> RenderingsOf(int number, const render::Rendering& r) {
  EquationRendering base{number, "", "", r.box.width, r.box.height, r.box.depth};
  std::vector<EquationRendering> out;
  for (const char* format : kFormats) {
    EquationRendering e = base;
    e.format = format;
    e.bytes = e.format == "eps" ? r.eps : e.format == "pdf" ? r.pdf : r.svg;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Threads count as idle from the start, so a pool just made admits work
// before its threads have reached their wait.
RenderPool::RenderPool(int threads, size_t queue)
    : queue_(queue), idle_(threads > 0 ? threads : 1) {
  const int count = idle_;
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Loop(); });
}

RenderPool::~RenderPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool RenderPool::Submit(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tasks not yet taken count against the idle threads that will take them.
    if (stopping_ || tasks_.size() >= static_cast<size_t>(idle_) + queue_) return false;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void RenderPool::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, nothing left
    --idle_;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    Delivery deliver = task();
    lock.lock();
    ++idle_;  // free before the caller hears: the wait above sees a task submitted meanwhile
    lock.unlock();
    deliver();
    lock.lock();
  }
}

const char* RenderingMediaType(const std::string& format) {
  if (format == "pdf") return "application/pdf";
  if (format == "svg") return "image/svg+xml";
  return "application/postscript";
}

JobResources::JobResources(JobStore& store, const RenderLimits& limits)
    : store_(store), limits_(limits), pool_(limits.threads, limits.queue) {}

Result<JobRecord> JobResources::OwnedJob(const std::string& identity, const std::string& jobField) {
  if (identity.empty()) return Refused(Reason::NoIdentity);
  if (LacksMachine(identity))
    return Refused(Reason::NoMachine, "\"" + std::string(Utf8Prefix(identity, 120)) + "\"");
  if (!AllDigits(jobField, 18)) return AsError(NoJobFor(jobField, false));
  auto job = store_.Job(std::stoll(jobField));
  if (!job && job.error().kind != ErrorKind::NotFound) return Failed(job.error());
  if (!job || job->identity != identity) return AsError(NoJobFor(jobField, job.ok()));
  return job;
}

Result<Resource> JobResources::Picture(const std::string& identity, const std::string& jobField,
                                       const std::string& number, const std::string& extension) {
  auto job = OwnedJob(identity, jobField);
  if (!job) return std::move(job).error();
  const std::string name = number + "." + extension;
  if (!AllDigits(number, 9)) return Refused(Reason::NoSuchPicture, name);
  auto picture = store_.Picture(job->id, std::stoi(number));
  if (!picture && picture.error().kind != ErrorKind::NotFound) return Failed(picture.error());
  if (!picture || picture->extension != extension) return Refused(Reason::NoSuchPicture, name);
  if (!picture->linkedFile.empty())
    return Refused(Reason::LinkedPicture,
                   name + " is linked to the file \"" + picture->linkedFile + "\"");
  return Resource{picture->bytes.str(), picture->mediaType};
}

Result<Resource> JobResources::Equation(const std::string& identity, const std::string& jobField,
                                        const std::string& number, const std::string& format) {
  auto job = OwnedJob(identity, jobField);
  if (!job) return std::move(job).error();
  int n = AllDigits(number, 9) ? std::stoi(number) : 0;
  auto kept = store_.Rendering(job->id, n, format);
  if (!kept && kept.error().kind != ErrorKind::NotFound) return Failed(kept.error());
  if (kept) {
    if (auto refused = KeptRefusal(kept->bytes)) return *refused;
    // Anyone who can write the store could have put a script into an SVG
    // or PostScript that reaches files into an EPS: what is served passes
    // the same check as what TeX makes here, or it is made again.
    if (KeptOutputProblem(format, kept->bytes).empty())
      return Resource{std::move(kept->bytes), RenderingMediaType(format)};
  }
  // Never made, gone from the cache, or kept spoiled: made (again) now, and
  // served as made, whether the cache kept it or not.
  const auto equations = store_.Equations(job->id);
  if (!equations) return Failed(equations.error());
  const JobEquation* equation = nullptr;
  for (const auto& e : *equations)
    if (e.number == n) equation = &e;
  if (!equation) return Refused(Reason::NoSuchEquation, number);
  auto made = Render(job->id, n, equation->tex);
  if (!made) return std::move(made).error();
  for (auto& r : *made)
    if (r.format == format) return Resource{std::move(r.bytes), RenderingMediaType(format)};
  return Refused(Reason::RenderFailed, "no " + format + " was made");
}

// The handler waits for its render, but the pool admits only a few at once
// (fewer than the connection workers), so uploads always find a worker.
Result<std::vector<EquationRendering>> JobResources::Render(int64_t jobId, int number,
                                                            const std::string& tex) {
  // TeX from the store may have been written by anyone: checked here, on
  // the request's thread, it is refused without waiting for the pool.
  if (auto check = render::CheckMath(tex))
    return KeepRefusal(store_, jobId, number, ReasonOf(*check), check->detail);
  render::Options o;
  o.formats = render::kEps | render::kPdf | render::kSvg;
  o.time_limit = limits_.timeLimit;
  o.jobs = 1;
  auto promise = std::make_shared<std::promise<render::Rendered>>();
  auto result = promise->get_future();
  auto task = [tex, o, promise]() -> RenderPool::Delivery {
    try {
      auto r = std::make_shared<render::Rendered>(render::RenderEquations({tex}, o).at(0));
      return [promise, r] { promise->set_value(std::move(*r)); };
    } catch (...) {
      return [promise, e = std::current_exception()] { promise->set_exception(e); };
    }
  };
  if (!pool_.Submit(task)) return Refused(Reason::RendererBusy);
  render::Rendered r = result.get();
  // A refusal is the source's for good (a failed run, the time limit, may pass another time).
  if (!r) {
    const Error& e = r.error();
    if (auto check = render::CheckOf(e))
      return KeepRefusal(store_, jobId, number, ReasonOf(*check), check->detail);
    if (e.kind == ErrorKind::Refused)
      return KeepRefusal(store_, jobId, number, Reason::EquationRefused, e.reason);
    return Refused(Reason::RenderFailed, e.reason);
  }
  auto made = RenderingsOf(number, *r);
  if (auto kept = store_.AddRenderings(jobId, made); !kept) return Failed(kept.error());
  return made;
}

}  // namespace kelvo::server
