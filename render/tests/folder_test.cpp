/*
 * Runs RenderFolder, WriteFileAtomic and the command line tool on temporary folders and checks
 * what is left on disk. Sources go into the before folder, and a run puts the EPS files and
 * equations.json into the after folder. That record links one run to the next, so several tests
 * run twice on the same folder and compare counts, file times and messages. Failures are checked
 * at two levels: a bad equation is an entry in a successful report, while a missing input folder
 * fails the whole call.
 */
#include "render/Folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "text/Json.h"
#include "TestSupport.h"

namespace kelvo::render::test {

using text::Json;
using text::JsonObject;
using text::ParseJson;
namespace {

const std::string kStamp = "eqn-2026121814251";

std::string Name(int n) { return kStamp + "_" + std::to_string(n); }

// Collects what a run says through FolderOptions::say. The callback holds a pointer to this
// object, so the object must outlive the options and stay where it is. Lines from successive runs
// pile up, since nothing clears them.
struct Said {
  std::vector<std::string> lines;
  FolderOptions Options() {
    FolderOptions o;
    o.say = [this](const std::string& l) { lines.push_back(l); };
    return o;
  }
  bool Mentions(const std::string& piece) const {
    for (const auto& l : lines)
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }
};

// Throws when the record does not parse, so the test fails with the parser's reason instead of
// dereferencing an empty result.
Json Record(const Documents& d) {
  auto j = ParseJson(ReadFile(d.after + "/equations.json").value_or(""));
  if (!j) throw std::runtime_error("equations.json: " + j.error().reason);
  return *j;
}

fs::file_time_type Stamp(const std::string& path) { return fs::last_write_time(path); }

TEST(RenderFolder, ABrokenSourceGetsAnErrorAndNoEpsWhileTheRestRender) {
  Documents d;
  d.Source(Name(1), "$x+1$");
  d.Source(Name(2), "$\\frac{a$");
  d.Source(Name(3), "$\\text{가나} y$");
  d.Source(Name(4), "x+1");                                        // no dollars
  WriteFile(d.before + "/" + Name(5) + ".tex", "$\x80\xff$\r\n");  // not code page 949
  WriteFile(d.before + "/notes.tex", "$a$\r\n");                   // not an equation file of ours
  Said said;
  auto report = RenderFolder(d.dir.path(), said.Options());
  ASSERT_TRUE(report) << report.error().reason;
  struct Expect {
    int n;
    const char* error;
  };
  // A null error means an EPS is expected; otherwise the text is a piece to look for in the
  // recorded error.
  const std::vector<Expect> expected = {{1, nullptr},
                                        {2, "File ended while scanning use of \\frac"},
                                        {3, nullptr},
                                        {4, "must be $...$"},
                                        {5, "not code page 949"}};
  Json record = Record(d);
  // Five entries for six files: broken sources are recorded too, and notes.tex is not.
  EXPECT_EQ(std::get<JsonObject>(record.value).size(), expected.size());
  for (const auto& e : expected) {
    SCOPED_TRACE(Name(e.n));
    const Json* entry = record.Find(Name(e.n) + ".eps");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Find("source")->String(), Name(e.n) + ".tex");
    EXPECT_EQ(fs::exists(d.after + "/" + Name(e.n) + ".eps"), e.error == nullptr);
    if (!e.error) {
      // The fallbacks are picked to fail: a missing width becomes 0, which is not above 0, and a
      // missing depth becomes -1. A depth of exactly 0 is valid.
      EXPECT_GT(entry->Find("width")->Number().value_or(0), 0);
      EXPECT_GE(entry->Find("depth")->Number().value_or(-1), 0);
      continue;
    }
    ASSERT_NE(entry->Find("error"), nullptr);
    EXPECT_NE(entry->Find("error")->String()->find(e.error), std::string::npos)
        << *entry->Find("error")->String();
    EXPECT_TRUE(said.Mentions(Name(e.n) + ".tex")) << "no line on the terminal";
  }
  EXPECT_FALSE(fs::exists(d.after + "/notes.eps"));
}

TEST(RenderFolder, ASecondRunRendersNothingNewAndAChangedSourceAlone) {
  Documents d;
  for (int n = 1; n <= 3; ++n) d.Source(Name(n), "$a_{" + std::to_string(n) + "}$");
  d.Source(Name(4), "$\\frac{b$");
  Said said;
  auto first = RenderFolder(d.dir.path(), said.Options());
  ASSERT_TRUE(first) << first.error().reason;
  // The report counts the broken fourth source as rendered, because it was tried.
  EXPECT_EQ(first->rendered, 4u);
  auto eps1 = d.after + "/" + Name(1) + ".eps", eps2 = d.after + "/" + Name(2) + ".eps";
  auto stamp1 = Stamp(eps1), stamp2 = Stamp(eps2);
  std::string json = ReadFile(d.after + "/equations.json").value_or("");

  auto again = RenderFolder(d.dir.path(), said.Options());
  ASSERT_TRUE(again) << again.error().reason;
  // Zero also covers the broken source: its recorded error stands while its text is unchanged.
  EXPECT_EQ(again->rendered, 0u);
  EXPECT_EQ(ReadFile(d.after + "/equations.json").value_or(""), json);
  // An equal write time shows that the EPS was left alone, not rewritten with the same bytes.
  EXPECT_EQ(Stamp(eps1), stamp1);

  d.Source(Name(1), "$\\frac{1}{2}$");  // changed: deeper now
  d.Source(Name(3), "$\\frac{c$");      // now broken: its old EPS goes
  auto third = RenderFolder(d.dir.path(), said.Options());
  ASSERT_TRUE(third) << third.error().reason;
  // Sources 1 and 3 changed; 2 is unchanged and 4 is still the same broken text, so two are tried.
  EXPECT_EQ(third->rendered, 2u);
  EXPECT_EQ(Stamp(eps2), stamp2);
  EXPECT_NEAR(third->entries[Name(1) + ".eps"].box.depth, 3.44841, 1e-4);
  EXPECT_FALSE(fs::exists(d.after + "/" + Name(3) + ".eps"));
  EXPECT_FALSE(third->entries[Name(3) + ".eps"].ok);
}

// Each EPS is made whole under its name or not at all: a new one linked in
// once written, an old one replaced by a rename.
TEST(WriteFileAtomic, MakesANewFileWholeReplacesAnOldOneAndLeavesNothingElse) {
  TempDir d("");
  std::string path = d.path() + "/x.eps";
  // The mask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = umask(0);
  umask(mask);
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  EXPECT_EQ(ReadFile(path).value_or(""), "one");
  // The file gets the permissions of an ordinary new file: with a mask of 022, 0666 becomes 0644.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0666 & ~mask));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(ReadFile(path).value_or(""), "two");
  EXPECT_FALSE(WriteFileAtomic(d.path() + "/missing/y.eps", "three"));
  // A full listing, so a temporary file left behind by any of the writes would show up.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"x.eps"});
}

TEST(RenderFolder, ARunThatFailedIsTriedAgainNextTime) {
  Documents d;
  d.Source(Name(1), "$x$");
  Said said;
  FolderOptions hurried = said.Options();
  // One millisecond is too short for a TeX run, which forces the time limit.
  hurried.render.time_limit = std::chrono::milliseconds(1);
  auto failed = RenderFolder(d.dir.path(), hurried);
  ASSERT_TRUE(failed) << failed.error().reason;
  EXPECT_FALSE(failed->entries[Name(1) + ".eps"].ok);
  EXPECT_NE(failed->entries[Name(1) + ".eps"].error.find("did not finish"), std::string::npos);
  auto again = RenderFolder(d.dir.path(), said.Options());
  ASSERT_TRUE(again) << again.error().reason;
  // The source has not changed, yet it is rendered again: running out of time is not kept as a
  // verdict on the equation, unlike an error in its TeX.
  EXPECT_EQ(again->rendered, 1u);
  EXPECT_TRUE(again->entries[Name(1) + ".eps"].ok) << again->entries[Name(1) + ".eps"].error;
}

TEST(RenderFolder, AnUnreadableRecordMeansRenderingAgainAndSaysSo) {
  Documents d;
  d.Source(Name(1), "$x$");
  fs::create_directories(d.after);
  // The text stops after the colon, so it is not valid JSON.
  WriteFile(d.after + "/equations.json", "{\"eqn-broken\": ");
  Said said;
  auto report = RenderFolder(d.dir.path(), said.Options());
  ASSERT_TRUE(report) << report.error().reason;
  EXPECT_EQ(report->rendered, 1u);
  EXPECT_TRUE(said.Mentions("unreadable"));
  // The run must have replaced the broken record, since Record throws on one it cannot parse.
  EXPECT_NE(Record(d).Find(Name(1) + ".eps"), nullptr);
}

TEST(RenderFolder, NoBeforeFolderIsAClearError) {
  TempDir empty("");
  auto report = RenderFolder(empty.path(), {});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, ErrorKind::NotFound);
  EXPECT_NE(report.error().reason.find("Before"), std::string::npos) << report.error().reason;
}

// The command on a folder whose name a shell would take apart.
TEST(RenderCommand, RendersAFolderWhoseNameHoldsShellCharacters) {
  TempDir parent("");
  std::string documents = parent.path() + "/문서 $(touch hacked) 'a'; b";
  // Only Before is made here; After has to come from the command.
  fs::create_directories(documents + "/Kelvo Transform/Before");
  WriteFile(documents + "/Kelvo Transform/Before/" + Name(1) + ".tex",
            ToCp949("$\\text{값} = 1$") + "\r\n");
  auto r = Tool({KELVO_RENDER_EXE, documents}, parent.path());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::exists(documents + "/Kelvo Transform/After/" + Name(1) + ".eps")) << r.output;
  // This file would exist if a shell had expanded the $(touch hacked) in the folder name.
  EXPECT_FALSE(fs::exists(parent.path() + "/hacked"));
  EXPECT_NE(r.output.find("1 rendered, 0 unchanged"), std::string::npos) << r.output;
}

// A refused equation fails the command, now and in every later run, and
// each equation is counted once.
TEST(RenderCommand, ARefusedEquationIsListedAndFailsTheRun) {
  Documents d;
  d.Source(Name(1), "$x+1$");
  d.Source(Name(2), "$\\frac{1}$");
  d.Source(Name(3), "$y$");
  auto first = Tool({KELVO_RENDER_EXE, d.dir.path()}, d.dir.path());
  // One refused equation is enough for exit code 1, although the other two rendered.
  EXPECT_EQ(first.exit_code, 1) << first.output;
  EXPECT_NE(first.output.find(Name(2) + ".tex: TeX refused it"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("3 equations in " + d.after +
                              ": 1 refused (listed above), 2 rendered, 0 unchanged"),
            std::string::npos)
      << first.output;
  // Changing only the third source puts one equation in each group: 2 stays refused, 3 is rendered
  // and 1 is unchanged.
  d.Source(Name(3), "$y^{2}$");
  auto second = Tool({KELVO_RENDER_EXE, d.dir.path()}, d.dir.path());
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find(Name(2) + ".tex: refused by an earlier run"), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("1 refused (listed above), 1 rendered, 1 unchanged"),
            std::string::npos)
      << second.output;
}

}  // namespace
}  // namespace kelvo::render::test
