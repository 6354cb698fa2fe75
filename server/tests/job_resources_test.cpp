// A job's pictures and rendered equations, fetched from the real server on
// loopback, with real TeX behind the equations.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <future>
#include <string>

#include "HmlConverter.h"
#include "RealDocuments.h"
#include "TestSupport.h"
#include "render/Render.h"
#include "render/TexCheck.h"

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
  int64_t id = store.AddJob(kOwner, "t.hml", "t.hml", 1, static_cast<int>(tex.size())).value();
  std::vector<JobEquation> equations;
  for (const auto& t : tex) equations.push_back({static_cast<int>(equations.size()) + 1, "", t});
  store.AddEquations(id, equations).value();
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
  auto rejections = server.store().Rejections().value();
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
  ASSERT_EQ(server.store().Equations(job).value().size(), 2u);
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
  server.store().AddRenderings(job, {{2, "svg", "<svg>kept</svg>", 1, 1, 0}}).value();
  RunningServer other(options);
  for (auto* s : {&server, &other}) {
    auto got = s->Client().Get("/jobs/" + id + "/equations/2.svg" + Query(kOwner));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "<svg>kept</svg>");
    auto first = s->Client().Get(base + "eps" + Query(kOwner));
    EXPECT_TRUE(first && first->body == server.store().Rendering(job, 1, "eps")->bytes);
  }
}

// Renderings someone wrote into the store are served only when they pass the
// check TeX's own output passes; a spoiled one is made again from the TeX.
TEST(JobEquations, SpoiledRenderingsInTheStoreAreMadeAgain) {
  RunningServer server;
  int64_t job = JobWithTex(server.store(), {"x^{2}", "y"});
  const std::string script = "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
  const std::string eps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n(/tmp/x) (w) file closefile\n";
  server.store()
      .AddRenderings(job, {{1, "svg", script, 1, 1, 0}, {1, "eps", eps, 1, 1, 0}})
      .value();
  auto client = server.Client();
  for (int round = 0; round < 2; ++round) {
    for (const char* format : {"svg", "eps"}) {
      SCOPED_TRACE(format);
      auto got = client.Get("/jobs/" + std::to_string(job) + "/equations/1." + format + Query(kOwner));
      ASSERT_TRUE(got);
      ASSERT_EQ(got->status, 200) << got->body.substr(0, 200);
      EXPECT_EQ(got->body.find("<script"), std::string::npos);
      EXPECT_EQ(got->body.find("(w) file"), std::string::npos);
      EXPECT_TRUE(got->body.rfind(std::string(format) == "svg" ? "<?xml" : "%!PS-Adobe", 0) == 0)
          << got->body.substr(0, 200);
    }
  }
}

// A refusal is kept as renderings of its own (bytes "kelvo-refused\n..."), in every format.
void ExpectKeptRefusal(JobStore& store, int64_t job, int equation) {
  for (const char* format : {"eps", "pdf", "svg"}) {
    auto kept = store.Rendering(job, equation, format);
    ASSERT_TRUE(kept) << format;
    EXPECT_EQ(kept->bytes.rfind("kelvo-refused\n", 0), 0u) << format << ": " << kept->bytes;
  }
}

// Renderings are a cache of bounded size: one made past the bound pushes out
// the least recently used, which is made again when it is asked for; one
// too large for the bound is served all the same.
TEST(JobEquations, RenderingsPastTheCacheBoundAreMadeAgain) {
  test::TempDir dir;
  ServerOptions options;
  options.database = (dir.path() / "jobs.db").string();
  int64_t job = 0;
  int64_t one = 0, smallest = 0;
  auto fetch = [&](RunningServer& server, int n, const std::string& format) {
    auto got = server.Client().Get("/jobs/" + std::to_string(job) + "/equations/" +
                                   std::to_string(n) + "." + format + Query(kOwner));
    return got ? std::to_string(got->status) + " " + got->body.substr(0, 5) : "none";
  };
  {
    // What one equation's three formats take: the two equations are the same TeX.
    RunningServer measuring(options);
    job = JobWithTex(measuring.store(), {"\\sqrt{x^{2}+1}", "\\sqrt{x^{2}+1}"});
    ASSERT_EQ(fetch(measuring, 1, "eps"), "200 %!PS-");
    for (const char* format : {"eps", "pdf", "svg"}) {
      int64_t size =
          static_cast<int64_t>(measuring.store().Rendering(job, 1, format)->bytes.size());
      one += size;
      smallest = smallest ? std::min(smallest, size) : size;
    }
  }
  options.store.renderingBytes = one + smallest / 2;
  {
    RunningServer server(options);
    JobStore& store = server.store();
    ASSERT_EQ(fetch(server, 2, "eps"), "200 %!PS-");
    EXPECT_FALSE(store.Rendering(job, 1, "svg"));
    EXPECT_FALSE(store.Rendering(job, 1, "eps"));
    ASSERT_TRUE(store.Rendering(job, 2, "pdf"));
    // Made again, and now the other one has gone.
    EXPECT_EQ(fetch(server, 1, "pdf"), "200 %PDF-");
    EXPECT_TRUE(store.Rendering(job, 1, "eps"));
    EXPECT_FALSE(store.Rendering(job, 2, "pdf"));
    EXPECT_FALSE(store.Rendering(job, 2, "eps"));
    EXPECT_EQ(fetch(server, 1, "svg"), "200 <?xml");
  }
  options.store.renderingBytes = 1;
  RunningServer tiny(options);
  EXPECT_EQ(fetch(tiny, 2, "svg"), "200 <?xml");
  EXPECT_FALSE(tiny.store().Rendering(job, 2, "svg"));
  EXPECT_EQ(fetch(tiny, 2, "svg"), "200 <?xml");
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
           "the equation's TeX holds \\undefinedword, which the renderer does not take"},
          {"/jobs/" + id + "/equations/1.eps" + Query("출판사::9"), 404,
           "(there is no job " + id + ")]"},
      });
  ExpectKeptRefusal(server.store(), std::stoll(broken), 2);  // no SVG of it
}

// TeX put into the store by a hostile copy source or database writer: each
// is refused by the check before TeX, its refusal kept, and nothing of it
// is written anywhere.
TEST(JobEquations, HostileTexFromTheStoreIsRefusedBeforeTeX) {
  test::TempDir canary;
  const std::string target = (canary.path() / "written").string();
  struct Attack {
    std::string tex, says;
  };
  const std::vector<Attack> attacks = {
      {"a\\special{ps: (" + target + ") (w) file closefile}b", "holds \\special,"},
      {"\\special{dvisvgm:raw <script>alert(1)</script>}x", "holds \\special,"},
      {"\\special{dvisvgm:img 72 72 /etc/passwd}x", "holds \\special,"},
      {"^^5cspecial{ps: (" + target + ") (w) file}", "holds ^^,"},
      {"\\catcode`\\|=0 |special{ps: (" + target + ") (w) file}", "holds \\catcode,"},
      {"\\immediate\\write18{touch " + target + "}x", "holds \\immediate,"},
      {"\\input{/etc/passwd}", "holds \\input,"},
      {"\\undefinedword x", "holds \\undefinedword,"},
  };
  RunningServer server;
  std::vector<std::string> tex;
  for (const auto& a : attacks) tex.push_back(a.tex);
  int64_t job = JobWithTex(server.store(), tex);
  auto client = server.Client();
  for (size_t i = 0; i < attacks.size(); ++i) {
    SCOPED_TRACE(attacks[i].tex);
    for (const char* format : {"svg", "eps"}) {
      auto got = client.Get("/jobs/" + std::to_string(job) + "/equations/" + std::to_string(i + 1) +
                            "." + format + Query(kOwner));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 422) << got->body;
      EXPECT_EQ(got->body.rfind("error[", 0), 0u) << got->body;
      EXPECT_NE(got->body.find(attacks[i].says), std::string::npos) << got->body;
      EXPECT_NE(got->get_header_value("Content-Type"), "image/svg+xml");
    }
    ExpectKeptRefusal(server.store(), job, static_cast<int>(i) + 1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(canary.path()));
}

// Every equation of the sample exam and the corpus, as the converter stores
// it, passes the check and renders as it did before there was one.
TEST(JobEquations, EveryRealEquationPassesTheCheckAndRenders) {
  std::vector<std::string> tex;
  for (const auto& path : test::RealDocuments()) {
    auto r = ConvertHml(ReadFile(path));
    ASSERT_TRUE(r.ok()) << path;
    for (const auto& eq : r->equationList) {
      auto check = render::CheckMath(eq.tex);
      EXPECT_FALSE(check) << path << ": " << eq.tex << ": " << check->text;
      tex.push_back(eq.tex);
    }
  }
  ASSERT_GT(tex.size(), 0u);
  render::Options o;
  o.formats = render::kEps | render::kSvg;
  auto out = render::RenderEquations(tex, o);
  size_t rendered = 0;
  for (size_t i = 0; i < tex.size(); ++i) {
    rendered += out[i].ok();
    EXPECT_TRUE(out[i].ok()) << tex[i] << ": " << render::ErrorText(out[i].error());
  }
  EXPECT_EQ(rendered, tex.size());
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

// TeX kept busy past the time limit by what the check lets through: each
// \text sets its argument once per math style, 4^14 times in all.
std::string Endless() {
  std::string tex = "x";
  for (int k = 0; k < 14; ++k) tex = "\\text{\\ensuremath{" + tex + "}}";
  return tex;
}

// A server whose render pool is one thread and no queue.
ServerOptions OneRenderAtATime(std::chrono::seconds limit) {
  ServerOptions options;
  options.render.threads = 1;
  options.render.queue = 0;
  options.render.timeLimit = limit;
  return options;
}

// Has FETCH render the looping equation LOOP on a pool of one until the
// pool refuses another, trying equations FROM..TO not rendered yet: a try
// that takes the pool before the loop does renders, and the loop, refused,
// is sent again. The loop's fetch, still running, and the last try's status.
std::pair<std::future<int>, int> HoldThePool(const std::function<int(int)>& fetch, int loop,
                                             int from, int to) {
  std::future<int> looping;
  int busy = 0;
  for (int n = from; n <= to && busy != 503; ++n) {
    if (!looping.valid() || looping.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      looping = std::async(std::launch::async, fetch, loop);
    busy = fetch(n);
  }
  return {std::move(looping), busy};
}

// A render pool of one kept busy by a looping source: another render is
// refused at once, and an upload is answered while TeX still runs.
TEST(JobEquations, UploadsDoNotWaitForTeX) {
  RunningServer server(OneRenderAtATime(std::chrono::seconds(10)));
  std::vector<std::string> tex = {Endless()};
  for (int k = 0; k < 40; ++k) tex.push_back("x_{" + std::to_string(k) + "}");
  std::string job = std::to_string(JobWithTex(server.store(), tex));
  auto fetch = [&](int n) {
    auto client = server.Client();
    client.set_read_timeout(60, 0);  // the loop runs to the render's time limit
    auto got =
        client.Get("/jobs/" + job + "/equations/" + std::to_string(n) + ".eps" + Query(kOwner));
    return got ? got->status : 0;
  };
  auto [looping, busy] = HoldThePool(fetch, 1, 2, 41);
  ASSERT_EQ(busy, 503) << "the loop never took the pool";
  EXPECT_EQ(SocketsOfChildren(), 0) << "TeX holds the server's connections";
  std::string id = Upload(server, "pictures.hml");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(looping.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the upload was answered only after TeX";
  EXPECT_EQ(looping.get(), 503);  // the time limit
}

// An equation TeX refused and one too long for TeX are 422 and kept: asked
// again while the pool is held by a looping source, which would answer a
// render 503, they are answered 422 from the store.
TEST(JobEquations, RefusalsAreKeptAndAnsweredAgainWithoutTeX) {
  RunningServer server(OneRenderAtATime(std::chrono::seconds(5)));
  const std::string tooLong(150000, 'x');
  std::vector<std::string> tex = {"\\frac{a", tooLong, Endless()};
  for (int k = 0; k < 40; ++k) tex.push_back("x_{" + std::to_string(k) + "}");
  int64_t job = JobWithTex(server.store(), tex);
  auto fetch = [&](int n, const std::string& format) {
    auto client = server.Client();
    client.set_read_timeout(60, 0);
    auto got = client.Get("/jobs/" + std::to_string(job) + "/equations/" + std::to_string(n) + "." +
                          format + Query(kOwner));
    return got ? std::make_pair(got->status, got->body) : std::make_pair(0, std::string());
  };
  const std::string texSays = "TeX refused the equation: File ended while scanning use of \\frac";
  const std::string longSays = "the equation is too long for TeX: 150002 bytes";
  auto first = fetch(1, "eps");
  EXPECT_EQ(first.first, 422) << first.second;
  EXPECT_NE(first.second.find(texSays), std::string::npos) << first.second;
  auto tooLongFirst = fetch(2, "svg");
  EXPECT_EQ(tooLongFirst.first, 422) << tooLongFirst.second;
  EXPECT_NE(tooLongFirst.second.find(longSays), std::string::npos) << tooLongFirst.second;
  // TeX's own words, no paths of its log or its files.
  for (const auto& body : {first.second, tooLongFirst.second})
    for (const char* leak : {"/usr/", ".sty", ".log", "texlive", "job.tex"})
      EXPECT_EQ(body.find(leak), std::string::npos) << leak << " in " << body;
  ExpectKeptRefusal(server.store(), job, 1);
  ExpectKeptRefusal(server.store(), job, 2);

  auto [looping, busy] = HoldThePool([&](int n) { return fetch(n, "eps").first; }, 3, 4, 43);
  ASSERT_EQ(busy, 503) << "the loop never took the pool";
  auto again = fetch(1, "pdf"), longAgain = fetch(2, "eps");
  EXPECT_EQ(looping.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the pool was free again: no evidence";
  EXPECT_EQ(again.first, 422) << again.second;
  EXPECT_NE(again.second.find(texSays), std::string::npos) << again.second;
  EXPECT_EQ(longAgain.first, 422) << longAgain.second;
  EXPECT_NE(longAgain.second.find(longSays), std::string::npos) << longAgain.second;
  EXPECT_EQ(looping.get(), 503);  // the time limit
}

}  // namespace
}  // namespace kelvo::server
