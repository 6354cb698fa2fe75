// An upload's way in: its bytes in one buffer sized from its length, the
// form read there as views, and a form not framed as one refused as
// httplib refuses it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "Connections.h"
#include "HeavyDocuments.h"
#include "Messages.h"
#include "Multipart.h"
#include "ServerProcess.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;
using std::chrono::milliseconds;
using test::ServerProcess;
using test::TempDir;

const std::string kIdentityOfBigUploads = "upload-test::8";

struct Part {
  std::string name, fileName, content;
  bool file;
};

struct FormCase {
  const char* what;
  std::string contentType;
  std::string body;
  std::vector<Part> parts;
};

const char* kPluginType = "multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY";

std::string PluginBody(const std::string& identity, const std::string& path,
                       const std::string& file) {
  const std::string d = "----MULTI-PARTS-FORM-DATA-BOUNDARY";
  return d + "\r\nContent-Disposition: form-data; name=\"user_info\"\r\n\r\n" + identity + "\r\n" +
         d + "\r\nContent-Disposition: form-data; name=\"fileUpload\"; filename=\"" + path +
         "\"\r\n\r\n" + file + "\r\n" + d + "--\r\n";
}

TEST(Multipart, PartsAreViewsIntoTheBody) {
  // A file holding line ends, a delimiter without its line end before it,
  // and bytes of every value.
  std::string awkward = "a\r\nb----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n" + std::string("\0\xff\r", 3);
  FormCase cases[] = {
      {"the plug-in's form",
       kPluginType,
       PluginBody("M::8", "C:\\문서\\a.hml", "<HWPML/>"),
       {{"user_info", "", "M::8", false}, {"fileUpload", "C:\\문서\\a.hml", "<HWPML/>", true}}},
      {"awkward file content",
       kPluginType,
       PluginBody("M::8", "a;b=c.hml", awkward),
       {{"user_info", "", "M::8", false}, {"fileUpload", "a;b=c.hml", awkward, true}}},
      {"a quoted boundary, a preamble, part headers in any case, an epilogue",
       "multipart/form-data; boundary=\"x y\"; charset=UTF-8",
       "preamble\r\n--x y\r\ncontent-disposition: form-data; filename=\"f.hml\"; name=f\r\n"
       "Content-Type: application/octet-stream\r\n\r\n\r\n--x y\r\n"
       "Content-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--x y--\r\nepilogue",
       {{"f", "f.hml", "", true}, {"empty", "", "", false}}},
      {"no parts", kPluginType, "----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n", {}},
  };
  for (const auto& c : cases) {
    std::optional<Form> form = ParseForm(FormBoundary(c.contentType), c.body);
    ASSERT_TRUE(form) << c.what;
    ASSERT_EQ(form->parts.size(), c.parts.size()) << c.what;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const FormPart& got = form->parts[i];
      EXPECT_EQ(got.name, c.parts[i].name) << c.what << ", part " << i;
      EXPECT_EQ(got.fileName, c.parts[i].fileName) << c.what << ", part " << i;
      EXPECT_EQ(got.hasFileName, c.parts[i].file) << c.what << ", part " << i;
      EXPECT_EQ(got.content, c.parts[i].content) << c.what << ", part " << i;
      // In place: the content lies within the body, not in a copy.
      EXPECT_GE(got.content.data(), c.body.data()) << c.what;
      EXPECT_LE(got.content.data() + got.content.size(), c.body.data() + c.body.size()) << c.what;
    }
  }
  std::string twice = PluginBody("first::8", "a", "x");
  twice.insert(twice.rfind("----MULTI"),
               "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-"
               "Disposition: form-data; name=\"user_info\"\r\n\r\n"
               "second::8\r\n");
  auto form = ParseForm(FormBoundary(kPluginType), twice);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->Find("user_info")->content, "first::8") << "the first of a name counts";
  EXPECT_EQ(form->Find("none"), nullptr);
}

TEST(Multipart, BodiesNotFramedAsAFormAreRefused) {
  std::string good = PluginBody("M::8", "a.hml", "<HWPML/>");
  struct Case {
    const char* what;
    std::string contentType, body;
  } cases[] = {
      {"no boundary named", "multipart/form-data", good},
      {"another boundary", "multipart/form-data; boundary=other", good},
      {"no closing delimiter", kPluginType, good.substr(0, good.rfind("----MULTI"))},
      {"cut inside a part's headers", kPluginType,
       "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-Disposition: form-data"},
      {"text after a delimiter", kPluginType,
       "----MULTI-PARTS-FORM-DATA-BOUNDARY junk\r\n\r\nx\r\n----MULTI-PARTS-FORM-DATA-BOUNDARY--"},
      {"empty", kPluginType, ""},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(ParseForm(FormBoundary(c.contentType), c.body)) << c.what;
}

// What the processor saw of each request.
struct Seen {
  std::string bytes;
  size_t room = 0, bodyStart = 0;
};

// Requests pipelined in one send and one sent a byte at a time: each
// reaches the worker alone, in a buffer exactly its size, and the bytes
// after one are the next one's.
TEST(Connections, EachRequestIsOneBufferOfItsOwnSize) {
  std::mutex m;
  std::vector<Seen> seen;
  Connections connections(
      ConnectionLimits{},
      [&](CompleteRequest& r) {
        {
          std::lock_guard<std::mutex> lock(m);
          seen.push_back({std::string(r.bytes->view()), r.bytes->room(), r.bodyStart});
        }
        SendAll(r.fd, "HTTP/1.1 204 No Content\r\n\r\n");
        return true;
      },
      TransportRefusalAnswer, [](const RefusedRequest&) {});
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  connections.Adopt(pair[1]);
  auto request = [](const std::string& body) {
    return "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::vector<std::string> sent = {request("first"), request(""), request(std::string(300000, 'b')),
                                   request("dripped")};
  SendAll(pair[0], sent[0] + sent[1] + sent[2]);
  for (char c : sent[3]) SendAll(pair[0], std::string(1, c));
  // Each is answered before the next is taken from the connection.
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(ReadHead(pair[0], milliseconds(20000)), "HTTP/1.1 204 No Content\r\n\r\n") << i;
  connections.Stop();
  close(pair[0]);
  ASSERT_EQ(seen.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(seen[i].bytes, sent[i]) << "request " << i;
    EXPECT_EQ(seen[i].room, 0u) << "request " << i << ": its buffer was larger than it";
    EXPECT_EQ(seen[i].bodyStart, sent[i].find("\r\n\r\n") + 4) << "request " << i;
  }
}

// A form httplib would not read is answered as httplib answers it (400,
// the catalog's words) and recorded; the upload route reads forms itself.
TEST(Server, AnUploadNotFramedAsAFormIsABadRequest) {
  RunningServer server;
  std::string body =
      "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-Disposition: form-data; "
      "name=\"user_info\"\r\n\r\nM::8\r\n";  // no closing delimiter
  RawAnswer a = SendRaw(server.port(), std::string("POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\n"
                                                   "Content-Type: ") +
                                           kPluginType + "\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.body, ErrorAnswer(MessageFor(Reason::BadRequest, "400")));
  auto rejections = server.store().Rejections().value();
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(rejections[0].size, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(server.store().Jobs().value().empty());
}

// The program with one large picture uploaded: the upload is held once by
// the server, and the picture is decoded over its own base64 there; a
// copy of the picture beside it would add three quarters of the upload,
// any copy of the upload the whole. (Measured: 1.08 times the upload; 1.9
// with the picture decoded beside it, 6.1 when the body was copied into
// httplib's request, its form and the converter.)
TEST(Upload, ALargeUploadIsHeldOnce) {
  TempDir dir;
  std::string doc =
      test::RepeatedPictureDocument("\xff\xd8\xff\xe0" + test::NoiseBytes(30u << 20, 3), 1);
  std::string request = UploadRequest(kIdentityOfBigUploads, "C:\\big.hml", doc);
  ServerProcess server(dir, {"--max-upload", "64M", "--quiet"});
  ASSERT_GT(server.port(), 0) << server.Errors();
  int64_t idle = server.PeakMemory();
  RawAnswer a = SendRaw(server.port(), request);
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  double ratio = static_cast<double>(server.PeakMemory() - idle) / static_cast<double>(doc.size());
  std::printf(
      "[ figures  ] a %.0f MB upload of one picture: peak %.2f times the upload above idle\n",
      static_cast<double>(doc.size()) / (1 << 20), ratio);
  EXPECT_LT(ratio, 1.4) << "the upload or its picture is held more than once";
}

// A length within the limit that the system will not give the memory for
// is refused as busy (503), and the server goes on serving.
TEST(Upload, ALengthTheMemoryCannotHoldIsRefusedAsBusy) {
  TempDir dir;
  ServerProcess server(dir, {"--max-upload", "4000M", "--quiet"}, size_t{1536} << 20);
  ASSERT_GT(server.port(), 0) << server.Errors();
  RawAnswer busy = SendRaw(
      server.port(),
      std::string("POST /cgi-bin/hml2indesign.cgi HTTP/1.0\r\nContent-Type: ") + kPluginType +
          "\r\nContent-Length: " + std::to_string(uint64_t{3500} << 20) + "\r\n\r\n");
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.body, ErrorAnswer(MessageFor(Reason::ServerBusy)));
  RawAnswer a = SendRaw(server.port(), UploadRequest(kIdentityOfBigUploads, "a.hml",
                                                     ReadFile(Fixture("structure.hml"))));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(server.Running());
}

TEST(ServerProgram, ConversionsAtOnceAreAnOptionLikeTheOthers) {
  TempDir dir;
  struct Case {
    std::string args;
    int exit;
    const char* out;
    const char* err;
  } cases[] = {
      {"--convert-threads 0", 2, nullptr, "kelvo-server: --convert-threads takes 1 to 1024\n"},
      {"--convert-threads many", 2, nullptr, "kelvo-server: --convert-threads takes 1 to 1024\n"},
      {"--convert-threads 3 --print-config", 0, "convert-threads            = 3  # command line",
       nullptr},
  };
  for (const auto& c : cases) {
    ProgramRun run = RunCommand(dir, std::string(KELVO_SERVER_EXE) + " " + c.args);
    EXPECT_EQ(run.exit, c.exit) << c.args << ": " << run.err;
    if (c.out) EXPECT_NE(run.out.find(c.out), std::string::npos) << c.args << ": " << run.out;
    if (c.err) EXPECT_NE(run.err.find(c.err), std::string::npos) << c.args << ": " << run.err;
  }
}

}  // namespace
}  // namespace kelvo::server
