// The server gives the same answers and refusals on either store: one
// exchange, request by request, on SQLite and on a real PostgreSQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestPostgres.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

struct Step {
  const char* what;
  bool upload;  // else a completion notice
  std::string identity;
  std::string content;  // the document, or the end message ("{id}": the first upload's job)
  int status;
  std::string body;  // the answer starts with it ("{id}" likewise)
};

std::string WithJob(std::string text, const std::string& id) {
  for (size_t at; (at = text.find("{id}")) != std::string::npos;) text.replace(at, 4, id);
  return text;
}

// What each step answered, in order, as "status body-start".
std::vector<std::string> Exchange(const std::string& database) {
  using namespace test;
  ServerOptions options;
  options.database = database;
  RunningServer server(options);
  std::string doc = ReadFile(Fixture("structure.hml"));
  std::string path = "C:\\docs\\s.hml";
  const std::vector<Step> steps = {
      {"upload", true, "M::8", doc, 200, "{id}/s.hml/"},
      {"not HML", true, "M::8", ReadFile(Fixture("not-hml.xml")), 422, "error["},
      {"notice", false, "M::8", "M::8/{id}/s.hml/0/20260101\r", 200, "ok/{id}\r\n"},
      {"again", false, "M::8", "M::8/{id}/s.hml/0/20260101\r", 409, "error["},
      {"other client", false, "N::8", "N::8/{id}/s.hml\r", 404, "error["},
      {"no such job", false, "M::8", "M::8/999999/s.hml\r", 404, "error["},
      {"names no job", false, "M::8", "M::8/x/s.hml\r", 400, "error["},
  };
  std::vector<std::string> seen;
  std::string id;
  for (const auto& step : steps) {
    std::string content = WithJob(step.content, id);
    RawAnswer a = SendRaw(server.port(), step.upload ? UploadRequest(step.identity, path, content)
                                                     : NoticeRequest(step.identity, content));
    if (id.empty()) id = a.body.substr(0, a.body.find('/'));
    std::string expected = WithJob(step.body, id);
    EXPECT_EQ(a.status, step.status) << step.what << ": " << a.body;
    EXPECT_EQ(a.body.substr(0, expected.size()), expected) << step.what;
    seen.push_back(std::to_string(a.status) + " " + a.body.substr(a.body.find('/') + 1, 40));
  }
  EXPECT_EQ(server.store().Jobs().value().size(), 1u);
  EXPECT_EQ(server.store().RejectionCount().value(), 5);
  return seen;
}

TEST(StoreBackends, TheServerAnswersAlikeOnSqliteAndPostgres) {
  test::TempDir dir;
  auto onSqlite = Exchange((dir.path() / "jobs.db").string());
  auto onPostgres = Exchange(test::TestPostgres::Get().NewDatabase());
  EXPECT_EQ(onSqlite, onPostgres);
}

}  // namespace
}  // namespace kelvo::server
