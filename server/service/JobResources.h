// What a later request fetches for a job: its pictures and its equations
// rendered by TeX. Everything comes from the store, so any instance answers
// for any job; a rendering is made once and kept there, in a cache of
// bounded size (StoreLimits::renderingBytes) that lets the least recently
// used go: one asked for again after that is made again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JobStore.h"
#include "Messages.h"

namespace kelvo::server {

// A few threads of its own for TeX runs, so that a render never holds a
// worker that uploads need. What it cannot take at once is refused, never
// queued without bound.
class RenderPool {
 public:
  RenderPool(int threads, size_t queue);
  ~RenderPool();  // runs what was taken, then joins
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // A task does its work and hands back what tells its caller the result;
  // that runs once the thread is free again, so a caller that hears of its
  // result and asks at once is never refused for a thread that has finished.
  using Delivery = std::function<void()>;
  using Task = std::function<Delivery()>;

  // False, without running it, when every thread is busy and the queue full.
  bool Submit(Task task);

  // For the metrics: its threads, those at a task, the tasks waiting.
  struct Load {
    size_t threads = 0, busy = 0, waiting = 0;
  };
  Load Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {threads_.size(), threads_.size() - static_cast<size_t>(idle_), tasks_.size()};
  }

 private:
  void Loop();
  size_t queue_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  int idle_ = 0;
  std::vector<std::thread> threads_;
};

struct RenderLimits {
  int threads = 2;                             // TeX runs at once
  size_t queue = 2;                            // renders waiting for a thread; more get 503
  std::chrono::milliseconds timeLimit{30000};  // each program of a render
};

// A fetched resource.
struct Resource {
  std::string bytes;
  std::string mediaType;
};

class JobResources {
 public:
  JobResources(JobStore& store, const RenderLimits& limits);

  // The job's record when `identity` owns it. Every error here and below is
  // a message of the catalog (MessageOf words it): the refusal, or the
  // store's failure (DatabaseUnavailable, ServerFailed).
  Result<JobRecord> OwnedJob(const std::string& identity, const std::string& jobField);

  // GET /jobs/<job>/pictures/<number>.<extension>
  Result<Resource> Picture(const std::string& identity, const std::string& jobField,
                           const std::string& number, const std::string& extension);
  // GET /jobs/<job>/equations/<number>.<format>, format "eps", "pdf" or "svg".
  Result<Resource> Equation(const std::string& identity, const std::string& jobField,
                            const std::string& number, const std::string& format);

  RenderPool::Load RenderLoad() { return pool_.Now(); }

 private:
  // Renders the equation's TeX in every format on the pool and keeps them
  // in the store's cache of renderings; the refusal when it cannot.
  Result<std::vector<EquationRendering>> Render(int64_t jobId, int number, const std::string& tex);

  JobStore& store_;
  RenderLimits limits_;
  RenderPool pool_;
};

// The media type a rendering is served with.
const char* RenderingMediaType(const std::string& format);

}  // namespace kelvo::server
