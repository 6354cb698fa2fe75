// A job's pictures and rendered equations, fetched from the real server on
// loopback, with real TeX behind the equations.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <string>

#include "TestSupport.h"

namespace kelvo::server {
namespace {

using test::Fixture;
using test::ReadFile;
using test::RunningServer;

// Korean, so that the query's encoding is tried: the upload sends it in
// code page 949, the query percent-encoded UTF-8.
const std::string kOwner = "출판사::8";

std::string Query(const std::string& identity) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "?user_info=";
  for (unsigned char c : identity) {
    if (std::isalnum(c))
      out += static_cast<char>(c);
    else
      out += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  return out;
}

// Uploads the fixture as the plug-in does and returns the job id.
std::string Upload(RunningServer& server, const std::string& fixture) {
  auto answer = test::SendRaw(server.port(), test::UploadRequest(test::ToCp949(kOwner), fixture,
                                                                 ReadFile(Fixture(fixture))));
  EXPECT_EQ(answer.status, 200) << answer.body;
  return test::StatusFields(answer.body).at(0);
}

// A job put straight into the store, for TeX the translator never writes.
int64_t JobWithTex(JobStore& store, const std::vector<std::string>& tex) {
  int64_t id = store.AddJob(kOwner, "t.hml", "t.hml", 1, static_cast<int>(tex.size()));
  std::vector<JobEquation> equations;
  for (const auto& t : tex) equations.push_back({static_cast<int>(equations.size()) + 1, "", t});
  store.AddEquations(id, equations);
  return id;
}

struct Refused {
  std::string path;
  int status;
  std::string says;  // in the answer's English reason
};

void ExpectRefusals(RunningServer& server, const std::vector<Refused>& cases) {
  auto client = server.Client();
  for (const auto& c : cases) {
    auto got = client.Get(c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->status, c.status) << c.path << ": " << got->body;
    EXPECT_EQ(got->body.rfind("error[", 0), 0u) << got->body;
    EXPECT_NE(got->body.find(c.says), std::string::npos) << c.path << ": " << got->body;
  }
  // Each refusal is recorded like the upload's, under its path.
  auto rejections = server.store().Rejections();
  ASSERT_GE(rejections.size(), cases.size());
  EXPECT_EQ(rejections.back().endpoint, cases.back().path.substr(0, cases.back().path.find('?')));
  EXPECT_EQ(rejections.back().status, cases.back().status);
}

TEST(JobPictures, EmbeddedBytesComeBackToTheOwnerOnly) {
  RunningServer server;
  std::string id = Upload(server, "pictures.hml");
  std::string base = "/jobs/" + id + "/pictures/";
  auto client = server.Client();
  struct {
    std::string name, mediaType, fixture;
  } served[] = {{"1.png", "image/png", "picture.png"},
                {"3.jpg", "image/jpeg", "picture.jpg"},
                {"4.png", "image/png", "picture.png"}};
  for (const auto& s : served) {
    auto got = client.Get(base + s.name + Query(kOwner));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << s.name << ": " << got->body;
    EXPECT_EQ(got->get_header_value("Content-Type"), s.mediaType);
    EXPECT_TRUE(got->body == ReadFile(Fixture(s.fixture))) << s.name << ": " << got->body.size();
  }
  ExpectRefusals(
      server,
      {
          {base + "2.bmp" + Query(kOwner), 404,
           "linked, not embedded in the document: 2.bmp is linked to the file \"로고.BMP\""},
          {base + "1.jpg" + Query(kOwner), 404, "the job has no picture 1.jpg"},
          {base + "5.png" + Query(kOwner), 404, "the job has no picture 5.png"},
          {"/jobs/999999/pictures/1.png" + Query(kOwner), 404, "there is no job 999999"},
          {base + "1.png", 400, "user_info"},
          {base + "1.png" + Query("출판사::9"), 404, "(there is no job " + id + ")]"},
      });
}

TEST(JobEquations, RenderedOnceInEachFormatAndKeptInTheStore) {
  test::TempDir dir;
  ServerOptions options;
  options.database = (dir.path() / "jobs.db").string();
  RunningServer server(options);
  std::string id = Upload(server, "structure.hml");
  int64_t job = std::stoll(id);
  ASSERT_EQ(server.store().Equations(job).size(), 2u);
  auto client = server.Client();
  std::string base = "/jobs/" + id + "/equations/1.";
  struct {
    std::string format, mediaType, starts, holds;
  } formats[] = {{"eps", "application/postscript", "%!PS-Adobe", "%%BoundingBox: "},
                 {"pdf", "application/pdf", "%PDF-", "%%EOF"},
                 {"svg", "image/svg+xml", "<?xml", "<svg"}};
  for (const auto& f : formats) {
    auto got = client.Get(base + f.format + Query(kOwner));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << f.format << ": " << got->body;
    EXPECT_EQ(got->get_header_value("Content-Type"), f.mediaType);
    EXPECT_EQ(got->body.rfind(f.starts, 0), 0u) << f.format;
    EXPECT_NE(got->body.find(f.holds), std::string::npos) << f.format;
    // One TeX run made all three: each is in the store as served.
    auto kept = server.store().Rendering(job, 1, f.format);
    ASSERT_TRUE(kept) << f.format;
    EXPECT_TRUE(kept->bytes == got->body) << f.format;
    EXPECT_GT(kept->width, 0);
  }
  // What the store holds is what is served, by this instance or another.
  server.store().AddRenderings(job, {{2, "svg", "<svg>kept</svg>", 1, 1, 0}});
  RunningServer other(options);
  for (auto* s : {&server, &other}) {
    auto got = s->Client().Get("/jobs/" + id + "/equations/2.svg" + Query(kOwner));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "<svg>kept</svg>");
    auto first = s->Client().Get(base + "eps" + Query(kOwner));
    EXPECT_TRUE(first && first->body == server.store().Rendering(job, 1, "eps")->bytes);
  }
}

TEST(JobEquations, RefusalsThroughTheCatalog) {
  RunningServer server;
  std::string id = Upload(server, "structure.hml");
  std::string broken = std::to_string(JobWithTex(server.store(), {"x", "\\undefinedword x"}));
  ExpectRefusals(
      server,
      {
          {"/jobs/" + id + "/equations/3.eps" + Query(kOwner), 404, "the job has no equation 3"},
          {"/jobs/" + id + "/equations/0.pdf" + Query(kOwner), 404, "the job has no equation 0"},
          {"/jobs/999999/equations/1.eps" + Query(kOwner), 404, "there is no job 999999"},
          {"/jobs/" + broken + "/equations/2.svg" + Query(kOwner), 422,
           "TeX refused the equation: Undefined control sequence"},
          {"/jobs/" + id + "/equations/1.eps" + Query("출판사::9"), 404,
           "(there is no job " + id + ")]"},
      });
  EXPECT_FALSE(server.store().Rendering(std::stoll(broken), 2, "svg"));
}

// Sockets open in this process's children (TeX, while it runs).
int SocketsOfChildren() {
  int sockets = 0;
  for (pid_t child : test::ChildrenOf(getpid())) {
    std::error_code ec;
    auto fds = std::filesystem::path("/proc") / std::to_string(child) / "fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec))
      if (std::filesystem::read_symlink(fd.path(), ec).string().rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

// A caller told of its result and asking again at once finds the thread of
// a pool of one, with no queue, free: the thread is counted idle before the
// result is handed over.
TEST(RenderPool, ACallerToldOfItsResultFindsTheThreadFree) {
  RenderPool pool(1, 0);
  std::promise<bool> again;
  ASSERT_TRUE(pool.Submit([&]() -> RenderPool::Delivery {
    return [&] { again.set_value(pool.Submit([] { return RenderPool::Delivery([] {}); })); };
  }));
  EXPECT_TRUE(again.get_future().get());
}

// A render pool of one kept busy by a looping source: another render is
// refused at once, and an upload is answered while TeX still runs.
TEST(JobEquations, UploadsDoNotWaitForTeX) {
  ServerOptions options;
  options.render.threads = 1;
  options.render.queue = 0;
  options.render.timeLimit = std::chrono::seconds(10);
  RunningServer server(options);
  std::vector<std::string> tex = {"\\def\\loop{\\loop}\\loop"};
  for (int k = 0; k < 40; ++k) tex.push_back("x_{" + std::to_string(k) + "}");
  std::string job = std::to_string(JobWithTex(server.store(), tex));
  auto fetch = [&](int n) {
    auto client = server.Client();
    client.set_read_timeout(60, 0);  // the loop runs to the render's time limit
    auto got =
        client.Get("/jobs/" + job + "/equations/" + std::to_string(n) + ".eps" + Query(kOwner));
    return got ? got->status : 0;
  };
  // Each try names an equation not rendered yet. A try that takes the pool
  // before the loop does renders, and the loop, refused, is sent again.
  std::future<int> looping;
  int busy = 0;
  for (int n = 2; n <= 41 && busy != 503; ++n) {
    if (!looping.valid() || looping.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      looping = std::async(std::launch::async, fetch, 1);
    busy = fetch(n);
  }
  ASSERT_EQ(busy, 503) << "the loop never took the pool";
  EXPECT_EQ(SocketsOfChildren(), 0) << "TeX holds the server's connections";
  std::string id = Upload(server, "pictures.hml");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(looping.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the upload was answered only after TeX";
  EXPECT_EQ(looping.get(), 503);  // the time limit
}

}  // namespace
}  // namespace kelvo::server
