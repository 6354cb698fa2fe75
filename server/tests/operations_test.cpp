// What users and operators see: the worded refusals, the equation warnings,
// the request log, /health, and the program's --version and --jobs.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "LogLines.h"
#include "Messages.h"
#include "eqn/Warnings.h"
#include "PluginReading.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

using namespace test;

// The user_info value the uploads here carry. A job answers only to the identity that sent it, so
// the same string is needed later to read the job's warnings back.
const std::string kIdentity = "4c4d3e2f-1a2b-4c5d-8e9f-0123456789ab::8";

// Hangul syllables are U+AC00..U+D7A3: EA B0 80 .. ED 9E A3 in UTF-8.
bool HasHangul(const std::string& s) {
  // A syllable takes three bytes, so a lead byte needs two more after it. Writing the bound as i +
  // 2 < size, not i < size - 2, keeps the unsigned arithmetic from wrapping on strings shorter
  // than two bytes.
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    // Plain char may be signed; without the cast 0xEA would compare as a negative number and no
    // syllable would be found.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xEA && c <= 0xED) return true;
  }
  return false;
}

// The log lines a server writes, collected.
class Log {
 public:
  // The sink holds a pointer to this Log, so the Log has to outlive the server that calls it. The
  // tests declare it before RunningServer, which makes it the later of the two to be destroyed.
  // The lock is needed because the server may write lines while the test reads them.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  // The request lines, once there are n of them: the server logs a request
  // after its answer is sent. Generous bound, for a loaded machine.
  std::vector<std::string> Requests(size_t n) {
    // Up to 1000 waits of 10 ms, so about ten seconds. When the time runs out the lines found so
    // far are returned, which can be fewer than n; the caller's expectations then fail.
    for (int i = 0; i < 1000; ++i) {
      auto got = Matching(" job=");
      if (got.size() >= n) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Matching(" job=");
  }
  // Returns copies taken under the lock, so a caller can go through them while further lines
  // arrive.
  std::vector<std::string> Matching(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(Messages, EveryReasonIsWordedInKoreanThatTheClientCanShow) {
  const auto& all = AllReasons();
  // Takes RenderFailed as the last enumerator, with values counted from 0. A reason added before
  // it but left out of AllReasons() fails here; one added after it needs this line changed.
  EXPECT_EQ(all.size(), static_cast<size_t>(Reason::RenderFailed) + 1);
  for (Reason r : all) {
    Message m = MessageFor(r, "7");
    SCOPED_TRACE(m.text);
    EXPECT_GE(m.status, 400);
    EXPECT_LT(m.status, 600);
    // Only the part before " (" is searched, so Korean in the parentheses could not stand in for a
    // missing Korean sentence.
    EXPECT_TRUE(HasHangul(m.text.substr(0, m.text.find(" ("))));
    EXPECT_FALSE(m.reason.empty());
    EXPECT_FALSE(HasHangul(m.reason));
    // The text must end in the reason in parentheses. For "there is no job 7", 17 characters long,
    // the last 19 are compared with "(there is no job 7)".
    EXPECT_EQ(m.text.substr(m.text.size() - m.reason.size() - 2), "(" + m.reason + ")");
    // A "{}" left over would mean that the detail, here "7", was not filled in.
    EXPECT_EQ(m.text.find("{}"), std::string::npos);
    // The plug-in shows the answer through the Korean code page.
    EXPECT_NO_THROW(ToCp949(m.text));
  }
  // A detail is put in once, not read as a template itself.
  EXPECT_EQ(MessageFor(Reason::UnknownJob, "{}").reason, "there is no job {}");
}

// A message travels as an Error and comes back as it went, its kind what
// the status says of it.
TEST(Messages, EveryMessageTravelsAsAnErrorAndBack) {
  // AsError() and MessageOf() must be inverses for every reason: why, status, text and reason are
  // each compared, so a field dropped on the way shows up under the reason that lost it.
  for (Reason r : AllReasons()) {
    Message m = MessageFor(r, "7");
    SCOPED_TRACE(m.reason);
    Error e = AsError(m);
    Message back = MessageOf(e);
    EXPECT_EQ(back.why, m.why);
    EXPECT_EQ(back.status, m.status);
    EXPECT_EQ(back.text, m.text);
    EXPECT_EQ(back.reason, m.reason);
    // Status alone settles the kind except at 503, which two kinds share: DatabaseUnavailable
    // gives Unavailable and the other 503 reasons give Busy. A status without a branch of its own,
    // such as 400 or 422, counts as Refused.
    ErrorKind expected =
        m.status == 404   ? ErrorKind::NotFound
        : m.status == 413 ? ErrorKind::TooLarge
        : m.status == 500 ? ErrorKind::Internal
        : m.status == 503
            ? (r == Reason::DatabaseUnavailable ? ErrorKind::Unavailable : ErrorKind::Busy)
            : ErrorKind::Refused;
    EXPECT_EQ(e.kind, expected);
  }
  // The words kept whole: NoJobFor's own English survives the trip.
  Message another = NoJobFor("12", true);
  // NoJobFor() words its reason itself, so rebuilding the message from the Reason and a detail
  // would not be enough; the wording has to be carried in the Error.
  EXPECT_EQ(MessageOf(AsError(another)).reason, another.reason);
  // A store's failure: unavailable when the database did not answer in time.
  EXPECT_EQ(StoreFailure(Error(ErrorKind::Unavailable, "database: timed out")).why,
            Reason::DatabaseUnavailable);
  // Other kinds of store failure keep the database's own words, put behind "the server failed: ".
  EXPECT_EQ(StoreFailure(Error(ErrorKind::Internal, "database: disk full")).reason,
            "the server failed: database: disk full");
}

// A megabyte is 1048576 bytes here. 3 << 19 is 1572864 bytes, exactly 1.5; 64 << 10 is 0.0625,
// shown as 0.06; 1024 bytes are about 0.00098, shown as 0.001. Small sizes thus keep a digit that
// isn't zero instead of becoming "0".
TEST(Messages, SizesInMegabytes) {
  struct {
    size_t bytes;
    const char* shown;
  } cases[] = {{32u << 20, "32"}, {3u << 19, "1.5"}, {64u << 10, "0.06"}, {1024, "0.001"}};
  for (const auto& c : cases) EXPECT_EQ(Megabytes(c.bytes), c.shown) << c.bytes;
}

struct BadUpload {
  const char* name;
  std::string request;
  int status;
  const char* english;  // in the reason
  const char* korean;   // in the text before it
  bool recorded;
};

// Sends each bad upload to one server and compares three accounts of the refusal: the answer, the
// log line and, where one is expected, the stored rejection. All three must carry the same English
// reason. The cases share the server, so the counts of log lines and rejections run on from case
// to case.
TEST(Operations, BadUploadsAreToldInKoreanAndLoggedWithTheRecordedReason) {
  Log log;
  ServerOptions options;
  // 65536 bytes, which the refusal words as "0.06 MB". The "too large" case sends 102400 bytes to
  // go over it, and the other files must stay below it to be refused for their own reasons.
  options.maxUpload = 64 * 1024;
  options.logLine = log.Sink();
  RunningServer server(options);
  // The upload carries the file name in the Korean code page; the last check of this test expects
  // it in the log as UTF-8.
  std::string name = ToCp949("시험.hml");
  std::string doctype = "<?xml version=\"1.0\"?>\n<!DOCTYPE HWPML>\n<HWPML/>\n";
  BadUpload cases[] = {
      {"plain text", UploadRequest(kIdentity, name, ReadFile(Fixture("plain.txt"))), 422, "not XML",
       "일반 텍스트", true},
      {"empty file", UploadRequest(kIdentity, name, ""), 422, "empty", "비어 있습니다", true},
      {"broken XML", UploadRequest(kIdentity, name, ReadFile(Fixture("broken.hml"))), 422, "line",
       "손상", true},
      {"not HML", UploadRequest(kIdentity, name, ReadFile(Fixture("not-hml.xml"))), 422, "<html>",
       "HML 문서가 아닙니다", true},
      {"document type", UploadRequest(kIdentity, name, doctype), 422, "document type", "DOCTYPE",
       true},
      {"no identity", UploadRequest("", name, doctype), 400, "user_info", "사용자 정보", true},
      {"no file",
       PluginRequest("/cgi-bin/hml2indesign.cgi", "user_info", kIdentity, "other", "x", &name), 400,
       "fileUpload", "파일이 없습니다", true},
      {"too large", UploadRequest(kIdentity, name, std::string(100 * 1024, 'x')), 413,
       "limit of 0.06 MB", "0.06 MB까지", true},
      {"wrong path",
       PluginRequest("/cgi-bin/other.cgi", "user_info", kIdentity, "fileUpload", "x", &name), 404,
       "/cgi-bin/other.cgi", "서버 주소", false},
  };
  size_t n = 0, recorded = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer a = SendRaw(server.port(), c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(PluginSeesError(a.body));
    // Wording from the parser or about the program's insides must not reach the user, even where
    // it would describe the fault correctly.
    for (const char* developerTalk : {"Document is empty", "bytes", "plug-in read"})
      EXPECT_EQ(a.body.find(developerTalk), std::string::npos) << a.body;

    // The log names the reason; the answer is the Korean, then that reason.
    auto line = ParseTextLog(log.Requests(++n).back());
    EXPECT_EQ(line["status"], std::to_string(c.status));
    EXPECT_EQ(line["job"], "-");
    EXPECT_EQ(line.level, c.status >= 500 ? "error" : "warn");
    ASSERT_TRUE(line.Has("reason"));
    std::string english = line["reason"];
    EXPECT_NE(english.find(c.english), std::string::npos) << line;
    // The whole answer has the form "error[Korean (English)]". Taking the English from the log and
    // looking for it at the end of the body proves that both say the same.
    std::string tail = " (" + english + ")]";
    ASSERT_EQ(a.body.rfind("error[", 0), 0u) << a.body;
    // Guards the subtractions below: with a body shorter than the tail the unsigned difference
    // would wrap around.
    ASSERT_GT(a.body.size(), tail.size());
    EXPECT_EQ(a.body.substr(a.body.size() - tail.size()), tail) << a.body;
    // Cuts out what stands between "error[", 6 characters, and the tail, so the Korean words are
    // looked for in the Korean part alone.
    std::string korean = a.body.substr(6, a.body.size() - tail.size() - 6);
    EXPECT_TRUE(HasHangul(korean)) << a.body;
    EXPECT_NE(korean.find(c.korean), std::string::npos) << a.body;
    if (c.recorded) {
      auto rejections = server.store().Rejections().value();
      // Advances only for cases that are recorded, and so also shows that each of them adds
      // exactly one row. The newest row is the last.
      ASSERT_EQ(rejections.size(), ++recorded);
      EXPECT_EQ(rejections.back().reason, english);
      EXPECT_EQ(rejections.back().status, c.status);
    }
  }
  EXPECT_NE(log.Requests(1)[0].find("file=\"시험.hml\""), std::string::npos);
}

// Follows the warnings of one document through every place they appear: the job's record, the
// stored warnings, the log and the JSON that the owner can fetch. The document has five equations;
// the first is clean and the other four each give one warning.
TEST(Operations, EquationWarningsReachTheLogTheRecordAndTheirOwner) {
  Log log;
  ServerOptions options;
  options.logLine = log.Sink();
  RunningServer server(options);
  RawAnswer a = SendRaw(server.port(),
                        UploadRequest(kIdentity, "C:\\w.hml", ReadFile(Fixture("warnings.hml"))));
  ASSERT_EQ(a.status, 200) << a.body;
  std::string id = StatusFields(a.body)[0];
  auto job = server.store().Job(std::stoll(id));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->equations, 5);

  // Numbered as the plug-in numbers the equations of the answer: the note's
  // equation comes after the body's.
  auto equations = PluginExtract(a.body).equations;
  // Holds the warnings together with the equations they belong to; Of() leads from a warning to
  // its equation's script and TeX.
  JobWarnings stored = server.store().Warnings(job->id).value();
  const auto& warnings = stored.warnings;
  EXPECT_EQ(job->warnings, static_cast<int>(warnings.size()));
  // The translator's own texts, Korean for the user, then the English in parentheses.
  using eqn::WarningKind;
  struct {
    int equation;
    const char* script;
    WarningKind kind;
    const char* detail;
  } expected[] = {{2, "x = 😀", WarningKind::CharacterNotSet, "U+1F600"},
                  {3, "{a over b", WarningKind::BraceNotClosed, ""},
                  {4, "\\frac{a}{b} + \\alpha", WarningKind::TexCommands, "\\frac, \\alpha"},
                  {5, "x } + 1", WarningKind::StrayBrace, ""}};
  // With exactly four warnings and one found for each expected number below, there is no room for
  // a second warning on the same equation.
  ASSERT_EQ(warnings.size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.script);
    auto w = std::find_if(warnings.begin(), warnings.end(),
                          [&](const EquationWarning& w) { return w.equation == e.equation; });
    ASSERT_NE(w, warnings.end());
    EXPECT_EQ(stored.Of(*w).script, e.script);
    EXPECT_EQ(w->message, eqn::MakeWarning(e.kind, e.detail).text);
    EXPECT_TRUE(HasHangul(w->message.substr(0, w->message.find(" ("))));
    // Equation numbers start at 1 and the extracted list at 0, so equation 2 is compared with
    // equations.at(1). This ties the stored number to the position the plug-in sees.
    EXPECT_EQ(stored.Of(*w).tex, equations.at(e.equation - 1));
    auto logged = log.Matching(" event=equation_warning ");
    // Matches on parsed fields, not on text, so that equation 5 of this job cannot be confused
    // with a message that happens to contain the same characters.
    auto it = std::find_if(logged.begin(), logged.end(), [&](const std::string& l) {
      auto line = ParseTextLog(l);
      return line["job"] == id && line["equation"] == std::to_string(e.equation);
    });
    ASSERT_NE(it, logged.end());
    auto line = ParseTextLog(*it);
    EXPECT_EQ(line.level, "warn");
    EXPECT_EQ(line["message"], w->message);
    EXPECT_EQ(line["script"], e.script);
  }
  for (const auto& w : warnings) EXPECT_NE(w.equation, 1) << "the clean equation warned";
  auto line = ParseTextLog(log.Requests(1).back());
  EXPECT_EQ(line["status"], "200");
  EXPECT_EQ(line["job"], id);
  EXPECT_EQ(line["file"], "w.hml");
  EXPECT_EQ(line["equations"], "5");
  EXPECT_EQ(line["warnings"], std::to_string(warnings.size()));

  auto client = server.Client();
  auto own = client.Get("/jobs/" + id + "/warnings?user_info=" + kIdentity);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(own->body, WarningsJson(stored) + "\n");
  EXPECT_NE(own->body.find("{\"equation\":2,\"script\":\"x = 😀\",\"tex\":"), std::string::npos);
  EXPECT_NE(own->body.find(",\"message\":\"수식의 문자(U+1F600)는 "), std::string::npos)
      << own->body;
  // A job of another identity gets the same 404 as a job that does not exist. The 20-digit number
  // is larger than a signed 64-bit integer can hold and must also end as 404, not as a server
  // failure. Leaving out user_info altogether is a malformed request, 400.
  struct {
    std::string path;
    int status;
  } refused[] = {
      {"/jobs/" + id + "/warnings?user_info=0000::8", 404},
      {"/jobs/999999/warnings?user_info=" + kIdentity, 404},
      {"/jobs/99999999999999999999/warnings?user_info=" + kIdentity, 404},
      {"/jobs/" + id + "/warnings", 400},
  };
  for (const auto& r : refused) {
    auto got = client.Get(r.path);
    ASSERT_TRUE(got) << r.path;
    EXPECT_EQ(got->status, r.status) << r.path << ": " << got->body;
    EXPECT_EQ(got->body.rfind("error[", 0), 0u) << got->body;
    EXPECT_EQ(got->body.find("U+1F600"), std::string::npos) << "another's warnings leaked";
  }
}

TEST(Operations, HealthSaysWhetherTheDatabaseAnswers) {
  RunningServer server;
  auto client = server.Client();
  auto ok = client.Get("/health");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string("{\"status\":\"ok\",\"version\":\"") + ServerVersion() +
                          "\",\"database\":\"ok\"}\n");
  std::string db = server.store().Path();
  // Takes away the database under the running server, along with SQLite's write-ahead log and
  // shared-memory files. Removing a file does not end handles already open on it, so /health has
  // to notice that the path itself is gone.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  auto broken = client.Get("/health");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 503);
  EXPECT_NE(broken->body.find("\"status\":\"failing\""), std::string::npos) << broken->body;
  EXPECT_NE(broken->body.find(db), std::string::npos) << broken->body;
}

TEST(Operations, HugeIdentitiesDoNotFillTheDatabase) {
  RunningServer server;
  std::string db = server.store().Path();
  // Counts the write-ahead log too, since fresh rows can sit there before they reach the main
  // file. The log may be absent, in which case ec is set and it counts as 0.
  auto size = [&] {
    std::error_code ec;
    auto wal = std::filesystem::file_size(db + "-wal", ec);
    return std::filesystem::file_size(db) + (ec ? 0 : wal);
  };
  auto before = size();
  // 30 MB of identity, sent five times: 150 MB in all, while the database may grow by less than 1
  // MB.
  std::string huge(30u << 20, 'M');
  std::string name = "a.hml";
  for (int i = 0; i < 5; ++i) {
    RawAnswer a = SendRaw(server.port(), PluginRequest("/cgi-bin/hml2indesign.cgi", "user_info",
                                                       huge, "other", "x", &name));
    EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
  }
  EXPECT_LT(size() - before, 1u << 20);
  // The same refusal from one address: one row that counts them.
  auto rejections = server.store().Rejections().value();
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(rejections[0].count, 5);
  EXPECT_EQ(rejections[0].address, "127.0.0.1");
  // The full length is kept as a number although the identity's text is cut to
  // kRejectionTextLimit, so the record still tells how large the value was.
  EXPECT_EQ(rejections[0].identityLength, static_cast<int64_t>(huge.size()));
  EXPECT_LE(rejections[0].identity.size(), kRejectionTextLimit);
}

// The program as an operator runs it, from its own folder with relative
// names; standard output and error go to files there.
class Program {
 public:
  // The child changes into dir before it opens or starts anything, which is what makes the
  // relative names land there. It leaves through _exit(), so a failed start does not run the test
  // program's own exit handlers in the copy. The parent returns once the port is known.
  explicit Program(const std::filesystem::path& dir) : dir_(dir) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      // Port 0 lets the system choose a free port, so tests can run side by side; the number comes
      // back through the port file. The cast gives the variadic call a real null pointer as its
      // end mark.
      execl(KELVO_SERVER_EXE, KELVO_SERVER_EXE, "--port", "0", "--db", "jobs.db", "--port-file",
            "port", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits up to about ten seconds for the port file. Until it can be read port_ stays 0, and it
    // is still 0 if the server never came up, which is what callers check.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream(dir / "port") >> port_;
    }
  }
  ~Program() { Stop(); }
  int port() const { return port_; }
  // Returns the raw waitpid status, to be read with WIFEXITED and WEXITSTATUS. May be called
  // again: later calls, the destructor's among them, return the stored status.
  int Stop() {
    // Also covers a failed fork: kill() with pid -1 would signal every process the user may
    // signal.
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

// Runs the program to its end and collects its output, for options that print and exit; Program is
// for a server that keeps running.
ProgramRun RunProgram(const TempDir& dir, const std::string& args) {
  return RunCommand(dir, std::string(KELVO_SERVER_EXE) + " " + args);
}

TEST(ServerProgram, LogsWarningsAndListsJobsWithTheirWarningsAndRejections) {
  TempDir dir;
  Program program(dir.path());
  ASSERT_GT(program.port(), 0);
  RawAnswer a = SendRaw(program.port(),
                        UploadRequest(kIdentity, "C:\\w.hml", ReadFile(Fixture("warnings.hml"))));
  ASSERT_EQ(a.status, 200) << a.body;
  std::string id = StatusFields(a.body)[0];
  EXPECT_EQ(SendRaw(program.port(), UploadRequest(kIdentity, "t.txt", "memo")).status, 422);
  // Stopping first means that the server has finished writing its output files and its database
  // before they are read. SIGTERM must lead to an orderly exit with code 0.
  int status = program.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string out = ReadFile(dir.path() / "stdout.txt");
  std::string db = (dir.path() / "jobs.db").string();
  // The server was given "jobs.db" and "port", yet the start-up line must show full paths, so an
  // operator can tell which files are in use.
  EXPECT_NE(out.find("(version " + std::string(ServerVersion()) + ", database " + db +
                     ", port file " + (dir.path() / "port").string() + ")"),
            std::string::npos)
      << out;
  std::string err = ReadFile(dir.path() / "stderr.txt");
  EXPECT_NE(err.find(" event=equation_warning id="), std::string::npos) << err;
  EXPECT_NE(err.find(" job=" + id + " equation=2 message="), std::string::npos) << err;
  EXPECT_NE(err.find(" status=200 job=" + id + " file=w.hml "), std::string::npos) << err;
  EXPECT_NE(err.find(" status=422 job=- file=t.txt "), std::string::npos) << err;

  ProgramRun jobs = RunProgram(dir, "--jobs --db " + db);
  ASSERT_EQ(jobs.exit, 0) << jobs.err;
  EXPECT_NE(jobs.out.find("{\"record\":\"job\",\"id\":" + id + ","), std::string::npos) << jobs.out;
  EXPECT_NE(jobs.out.find("\"equation_warnings\":[{\"equation\":2,\"script\":\"x = 😀\""),
            std::string::npos)
      << jobs.out;
  // JsonString() gives the message as it is quoted and escaped in JSON, so the comparison holds
  // for whatever characters the message contains.
  EXPECT_NE(jobs.out.find(
                JsonString(eqn::MakeWarning(eqn::WarningKind::CharacterNotSet, "U+1F600").text)),
            std::string::npos)
      << jobs.out;
  EXPECT_NE(jobs.out.find("{\"record\":\"rejection\","), std::string::npos) << jobs.out;
  EXPECT_NE(jobs.out.find("\"file_name\":\"t.txt\",\"file_name_length\":5,"), std::string::npos)
      << jobs.out;
}

TEST(ServerProgram, JobsOfAMissingDatabaseIsAnErrorAndCreatesNothing) {
  TempDir dir;
  auto db = dir.path() / "typo.db";
  ProgramRun run = RunProgram(dir, "--jobs --db " + db.string());
  EXPECT_NE(run.exit, 0);
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find("there is no database at " + db.string()), std::string::npos) << run.err;
  // SQLite can create a database on opening it, so a mistyped path could otherwise leave an empty
  // file behind and look like a server without jobs.
  EXPECT_FALSE(std::filesystem::exists(db));
}

// A loopback port whose connections the kernel completes and nobody ever
// answers: a database host that has stopped answering, as a client sees it.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // sin_port is still 0, so bind() picks a free port and getsockname() reads back which one.
    // After listen() the kernel completes handshakes by itself, up to the backlog, even if
    // Accept() is never called.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int c : taken_) close(c);
    close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  // Takes in the next connection, kept open and unanswered; false when
  // none comes within the time.
  bool Accept(std::chrono::milliseconds within) {
    // poll() bounds the wait, as accept() alone would block for as long as no client comes.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
    int c = accept(fd_, nullptr, nullptr);
    // The connection is kept until the destructor runs. Closing it here would tell the client that
    // the peer has gone, and it would stop waiting.
    if (c >= 0) taken_.push_back(c);
    return c >= 0;
  }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> taken_;
};

// libpq's connect_timeout in the URL bounds start-up on such a database
// (without it the server waits as long as the connection stays open).
TEST(ServerProgram, ADatabaseThatNeverAnswersFailsStartUpWithinTheUrlsConnectTimeout) {
  TempDir dir;
  SilentListener database;
  std::string url = "postgresql://kelvo@127.0.0.1:" + std::to_string(database.port()) +
                    "/kelvo?connect_timeout=2";
  auto start = std::chrono::steady_clock::now();
  ProgramRun run = RunProgram(dir, "--port 0 --db '" + url + "'");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit, 1) << run.err;
  EXPECT_EQ(run.err.rfind("kelvo-server: cannot open the database " + url + ": ", 0), 0u)
      << run.err;
  EXPECT_NE(run.err.find("timeout expired"), std::string::npos) << run.err;
  // The lower bound shows that the two-second timeout was really waited out and that start-up did
  // not fail at once for another reason; the upper one leaves room for a slow machine.
  EXPECT_GE(took.count(), 1.5);
  EXPECT_LT(took.count(), 10);
}

// SIGTERM while the store is still being opened ends the server at once
// (without connect_timeout, libpq would wait as long as the peer does).
TEST(ServerProgram, StopsOnSigtermWhileItsDatabaseDoesNotAnswer) {
  TempDir dir;
  SilentListener database;
  std::string url = "postgresql://kelvo@127.0.0.1:" + std::to_string(database.port()) + "/kelvo";
  auto errors = dir.path() / "stderr.txt";
  // Forks by hand because Program would wait for a port file, which this server does not write
  // while its database is silent.
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execl(KELVO_SERVER_EXE, KELVO_SERVER_EXE, "--port", "0", "--db", url.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once the connection is there, the server is known to be in the middle of opening its store. A
  // signal sent earlier could arrive before that point and test something else.
  ASSERT_TRUE(database.Accept(std::chrono::seconds(30))) << "the server never connected";
  kill(pid, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && ended == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // WNOHANG keeps the test from hanging along with the server: after about ten seconds the child
    // is killed, reaped and reported as a failure.
    ended = waitpid(pid, &status, WNOHANG);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "SIGTERM left the starting server waiting";
  }
  // WIFEXITED is false for a process ended by the signal itself, so this requires the server to
  // have handled SIGTERM and exited by its own choice, with code 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(ReadFile(errors), "kelvo-server: stopped while starting\n");
}

TEST(ServerProgram, SaysItsVersion) {
  TempDir dir;
  ProgramRun run = RunProgram(dir, "--version");
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.out, std::string("kelvo-server ") + ServerVersion() + "\n");
}

// The example unit as systemd reads it, with the program where the build
// put it. systemd-analyze exits 0 after warnings too, so it must say nothing.
TEST(ServiceUnit, SystemdAcceptsItAndTheProgramItsOptions) {
  TempDir dir;
  std::string unit = ReadFile(KELVO_SERVER_UNIT);
  const std::string installed = "/usr/local/bin/kelvo-server";
  size_t at = unit.find("ExecStart=" + installed);
  ASSERT_NE(at, std::string::npos);
  // 10 is the length of "ExecStart=", so only the path after it is replaced and the arguments that
  // follow stay as they are.
  unit.replace(at + 10, installed.size(), KELVO_SERVER_EXE);
  // The rest of the line from the program's path on. What follows its first blank is the
  // arguments, empty if there is no blank.
  std::string command = unit.substr(at + 10, unit.find('\n', at) - at - 10);
  size_t blank = command.find(' ');
  std::string args = blank == std::string::npos ? "" : command.substr(blank + 1);

  // The options come before --version, so each is checked first.
  ProgramRun options = RunProgram(dir, args + " --version");
  EXPECT_EQ(options.exit, 0) << options.err;
  // The unit's variables are settings the program takes, and no option of
  // ExecStart overrides what /etc/kelvo-server/env may set.
  size_t env = unit.find("\nEnvironment=");
  ASSERT_NE(env, std::string::npos);
  // 13 is the length of "\nEnvironment=", line break included. The search for the line's end
  // starts at env + 1 because env itself points at a line break.
  std::string variables = unit.substr(env + 13, unit.find('\n', env + 1) - env - 13);
  // env sets the unit's variables for this one run, and --print-config then shows which settings
  // the program took from the environment.
  ProgramRun config = RunCommand(dir, "env " + variables + " " + KELVO_SERVER_EXE + " " + args +
                                          " --print-config");
  EXPECT_EQ(config.exit, 0) << config.err;
  EXPECT_NE(config.out.find("# environment KELVO_DRAIN_TIMEOUT"), std::string::npos) << config.out;
  EXPECT_EQ(args.find("--"), std::string::npos) << "an option in ExecStart: " << args;

  // Comes after the checks that need only the program, so a machine without systemd still runs
  // those.
  if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed here: the unit's syntax is not checked";
  // The temporary stream is closed at the end of this statement, so the unit is completely written
  // before systemd-analyze reads it.
  std::ofstream(dir.path() / "kelvo-server.service") << unit;
  std::string cmd = "systemd-analyze verify " + (dir.path() / "kelvo-server.service").string() +
                    " > " + (dir.path() / "verify.txt").string() + " 2>&1";
  int status = std::system(cmd.c_str());
  std::string said = ReadFile(dir.path() / "verify.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace kelvo::server
