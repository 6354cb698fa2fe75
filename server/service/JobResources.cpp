#include "JobResources.h"

#include <future>
#include <memory>

#include "Limits.h"
#include "Text.h"
#include "render/Render.h"

namespace kelvo::server {
namespace {

constexpr const char* kFormats[] = {"eps", "pdf", "svg"};

Resource Refused(Reason reason, const std::string& detail) {
  return {MessageFor(reason, detail), "", ""};
}

std::vector<EquationRendering> RenderingsOf(int number, const render::Rendered& r) {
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

std::optional<JobRecord> JobResources::OwnedJob(const std::string& identity,
                                                const std::string& jobField,
                                                std::optional<Message>& refusal) {
  if (identity.empty()) {
    refusal = MessageFor(Reason::NoIdentity);
    return std::nullopt;
  }
  if (LacksMachine(identity)) {
    refusal = MessageFor(Reason::NoMachine, "\"" + std::string(Utf8Prefix(identity, 120)) + "\"");
    return std::nullopt;
  }
  auto job = AllDigits(jobField, 18) ? store_.Job(std::stoll(jobField)) : std::nullopt;
  if (!job || job->identity != identity) refusal = NoJobFor(jobField, job.has_value());
  return refusal ? std::nullopt : job;
}

Resource JobResources::Picture(const std::string& identity, const std::string& jobField,
                               const std::string& number, const std::string& extension) {
  std::optional<Message> refusal;
  auto job = OwnedJob(identity, jobField, refusal);
  if (!job) return {refusal, "", ""};
  const std::string name = number + "." + extension;
  auto picture = AllDigits(number, 9) ? store_.Picture(job->id, std::stoi(number)) : std::nullopt;
  if (!picture || picture->extension != extension) return Refused(Reason::NoSuchPicture, name);
  if (!picture->linkedFile.empty())
    return Refused(Reason::LinkedPicture,
                   name + " is linked to the file \"" + picture->linkedFile + "\"");
  return {std::nullopt, std::move(picture->bytes), picture->mediaType};
}

Resource JobResources::Equation(const std::string& identity, const std::string& jobField,
                                const std::string& number, const std::string& format) {
  std::optional<Message> refusal;
  auto job = OwnedJob(identity, jobField, refusal);
  if (!job) return {refusal, "", ""};
  int n = AllDigits(number, 9) ? std::stoi(number) : 0;
  auto kept = store_.Rendering(job->id, n, format);
  if (!kept) {
    const auto equations = store_.Equations(job->id);
    const JobEquation* equation = nullptr;
    for (const auto& e : equations)
      if (e.number == n) equation = &e;
    if (!equation) return Refused(Reason::NoSuchEquation, number);
    if (auto failed = Render(job->id, n, equation->tex)) return {failed, "", ""};
    kept = store_.Rendering(job->id, n, format);
    if (!kept) return Refused(Reason::RenderFailed, "the rendering was not kept");
  }
  return {std::nullopt, std::move(kept->bytes), RenderingMediaType(format)};
}

// The handler waits for its render, but the pool admits only a few at once
// (fewer than the connection workers), so uploads always find a worker.
std::optional<Message> JobResources::Render(int64_t jobId, int number, const std::string& tex) {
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
  if (!pool_.Submit(task)) return MessageFor(Reason::RendererBusy);
  render::Rendered r = result.get();
  if (r.refused) return MessageFor(Reason::EquationRefused, r.error);
  if (!r.ok) return MessageFor(Reason::RenderFailed, r.error);
  store_.AddRenderings(jobId, RenderingsOf(number, r));
  return std::nullopt;
}

}  // namespace kelvo::server
