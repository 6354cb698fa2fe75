// The plug-in end to end: headless-host.exe loads the real Kelvo.pln from a
// copy of the install tree and runs batches against its panel and menu.
// Every run is --strict, so each batch also proves that nothing is left held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "HostRun.h"
#include "testpeer/HttpPeer.h"

using e2e::Event;
using e2e::Installation;
using e2e::RunResult;

namespace {

// "실패하였습니다. 경로를 찾을 수 없습니다." as the journal writes it (UTF-8).
const std::string kScriptNotFound =
    "\xEC\x8B\xA4\xED\x8C\xA8\xED\x95\x98\xEC\x98\x80\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4. "
    "\xEA\xB2\xBD\xEB\xA1\x9C\xEB\xA5\xBC \xEC\xB0\xBE\xEC\x9D\x84 \xEC\x88\x98 "
    "\xEC\x97\x86\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4.";

// Begins and ends with a backslash, so that it fits directly between the installation's root and a
// script's name.
const std::string kResourcesRelative =
    "\\Plug-Ins\\Kelvo Transform\\(Kelvo For InDesignCS6 Resources)\\";

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size check comes first because the subtraction would wrap around for a text shorter than
  // the tail.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The runner's answers to the can-run test, and the runs themselves.
std::vector<Event> ScriptCalls(const RunResult& r, const std::string& call) {
  std::vector<Event> out;
  for (const Event& e : r.OfKind("script"))
    if (e.Text("call") == call) out.push_back(e);
  return out;
}
// Each attempt to run a script is journalled first as a can-run question and, if that is accepted,
// as a run. Tests compare the two lists to see that a script was asked about once and then run, or
// refused and not run.
std::vector<Event> Checks(const RunResult& r) { return ScriptCalls(r, "can-run"); }
std::vector<Event> Runs(const RunResult& r) { return ScriptCalls(r, "run"); }

// Changes ASCII letters only. The bytes of a Hangul folder name in UTF-8 are all above 0x7F, so
// they pass through untouched.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The fixture for all tests here. GoogleTest makes a new one for each test, so each starts from a
// fresh copy of the install tree, while several runs inside one test share that copy with its
// scripts and folders.
class PluginEndToEnd : public ::testing::Test {
 protected:
  // Runs the batch (quit is added) strictly and expects a clean exit.
  RunResult RunStrict(const std::string& batch, std::vector<std::wstring> options = {}) {
    options.insert(options.begin(), L"--strict");
    RunResult r = install.Run(options, batch + "quit\n");
    // These are EXPECT and not ASSERT because a function that returns a value cannot use ASSERT. A
    // test that needs the run to have succeeded before it indexes into events has to assert that
    // itself.
    EXPECT_EQ(r.exitCode, 0u) << r.Describe();
    EXPECT_TRUE(r.OfKind("leak").empty()) << r.Describe();
    EXPECT_TRUE(r.journalError.empty()) << r.journalError;
    return r;
  }

  // The full path the plug-in builds for a script of the resources folder.
  std::string ScriptPath(const std::string& name) const {
    return testsupport::Utf8(install.Root()) + kResourcesRelative + name;
  }

  void ExpectScript(const Event& e, const std::string& name, bool accepted) {
    // The part below the root must match exactly, letter case included; the whole path is then
    // compared without regard to ASCII case, so that a difference in how the root is spelt does
    // not fail the test.
    EXPECT_TRUE(EndsWith(e.Text("path"), kResourcesRelative + name)) << e.Text("path");
    EXPECT_EQ(Lower(e.Text("path")), Lower(ScriptPath(name)));
    EXPECT_EQ(e.Bool("accepted"), accepted) << e.Text("path");
  }

  void ExpectOneButtonAlert(const Event& alert, const std::string& text) {
    EXPECT_EQ(alert.Text("text"), text);
    const e2e::Json* buttons = alert.Field("buttons");
    // A failed ASSERT leaves this helper only, so the calling test goes on. The size is asserted
    // before the first button is read.
    ASSERT_TRUE(buttons != nullptr);
    ASSERT_EQ(buttons->items.size(), 1u);
    EXPECT_EQ(buttons->items[0].text, "OK");
    EXPECT_EQ(alert.Number("default"), 1);
    EXPECT_EQ(alert.Number("icon"), 1);
  }

  Installation install;
};

TEST_F(PluginEndToEnd, StartUpLoadsThePlugInWithItsSixImplementations) {
  RunResult r = RunStrict("");
  std::vector<Event> loads;
  for (const Event& e : r.OfKind("plugin"))
    if (e.Text("phase") == "load") loads.push_back(e);
  // Asserted, since the checks below read loads[0].
  ASSERT_EQ(loads.size(), 1u) << r.Describe();
  EXPECT_TRUE(EndsWith(loads[0].Text("file"), "\\Plug-Ins\\Kelvo Transform\\Kelvo.pln"))
      << loads[0].Text("file");
  EXPECT_EQ(loads[0].Number("implementations"), 6);
  const e2e::Json* ids = loads[0].Field("ids");
  ASSERT_TRUE(ids != nullptr);
  EXPECT_EQ(ids->items.size(), 6u);
  // Looks at every plugin event and not just the load, so an error reported in a later phase, such
  // as shutdown, fails the test too.
  for (const Event& e : r.OfKind("plugin"))
    EXPECT_NE(e.Text("phase"), "error") << e.Text("message");
}

TEST_F(PluginEndToEnd, ShowingThePanelUnchecksTheBoxWithoutRunningAScript) {
  // The scripts are installed so that a wrongly started one would succeed and show up as a script
  // event; the second show covers a panel that has been hidden before.
  install.AddAllScripts();
  RunResult r = RunStrict("panel show\npanel hide\npanel show\n");
  EXPECT_TRUE(r.OfKind("script").empty()) << r.Describe();
  EXPECT_TRUE(r.OfKind("alert").empty()) << r.Describe();
}

TEST_F(PluginEndToEnd, CheckingRunsScript3AndUncheckingScript4) {
  install.AddAllScripts();
  RunResult r = RunStrict("panel show\ncheck 0x197A05 on\ncheck 0x197A05 off\n");
  std::vector<Event> runs = Runs(r);
  ASSERT_EQ(runs.size(), 2u) << r.Describe();
  ExpectScript(runs[0], "Info.idrc3.jsx", true);
  ExpectScript(runs[1], "Info.idrc3-1.jsxbin", true);
  // One can-run question for each of the two runs: neither click asks twice.
  EXPECT_EQ(Checks(r).size(), 2u) << r.Describe();
  EXPECT_TRUE(r.OfKind("alert").empty()) << r.Describe();
}

TEST_F(PluginEndToEnd, AReshownPanelStartsUncheckedSoTheNextClickRunsScript3Again) {
  install.AddAllScripts();
  RunResult r =
      RunStrict("panel show\ncheck 0x197A05 on\npanel hide\npanel show\ncheck 0x197A05 on\n");
  // Both runs must be Info.idrc3.jsx. Had the box kept its checked state across the hide, the
  // second click could not count as a change from unchecked to checked.
  std::vector<Event> scripts = Runs(r);
  ASSERT_EQ(scripts.size(), 2u) << r.Describe();
  ExpectScript(scripts[0], "Info.idrc3.jsx", true);
  ExpectScript(scripts[1], "Info.idrc3.jsx", true);
}

// Each control and each script action, once with its script installed and
// once without it.
struct ScriptControl {
  // The command is one line of the batch without its line end, and the script is the file name
  // expected in the resources folder.
  const char* command;
  const char* script;
};
// The order matters: one test sends all rows in a single batch and compares the i-th run with the
// i-th row. The same number can stand for different things as a button and as a menu action: press
// 0x197A06 runs Info.idrc4.jsxbin, menu 0x197A06 runs Info.idrc.jsxbin.
const ScriptControl kScriptControls[] = {
    {"press 0x197A02", "Info.idrc.jsxbin"},  {"press 0x197A03", "Info.idrc2.jsxbin"},
    {"press 0x197A06", "Info.idrc4.jsxbin"}, {"check 0x197A05 on", "Info.idrc3.jsx"},
    {"menu 0x197A06", "Info.idrc.jsxbin"},   {"menu 0x197A07", "Info.idrc2.jsxbin"},
};

TEST_F(PluginEndToEnd, EachControlRunsItsScript) {
  install.AddAllScripts();
  std::string batch = "panel show\n";
  for (const ScriptControl& c : kScriptControls) batch += std::string(c.command) + "\n";
  RunResult r = RunStrict(batch);
  std::vector<Event> scripts = Runs(r);
  // Asserted before the loop, which uses one index for both the runs and the table.
  ASSERT_EQ(scripts.size(), std::size(kScriptControls)) << r.Describe();
  EXPECT_EQ(Checks(r).size(), std::size(kScriptControls)) << r.Describe();
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(kScriptControls[i].command);
    ExpectScript(scripts[i], kScriptControls[i].script, true);
  }
  EXPECT_TRUE(r.OfKind("alert").empty()) << r.Describe();
}

TEST_F(PluginEndToEnd, EachControlShowsTheKoreanAlertWhenItsScriptIsMissing) {
  // No script is installed: the resources folder is empty.
  for (const ScriptControl& c : kScriptControls) {
    // Each row gets its own host run, so exactly one refusal and one alert can be expected and
    // tied to that control.
    SCOPED_TRACE(c.command);
    std::string batch = std::string("panel show\n") + c.command + "\n";
    RunResult r = RunStrict(batch);
    std::vector<Event> scripts = Checks(r);
    ASSERT_EQ(scripts.size(), 1u) << r.Describe();
    ExpectScript(scripts[0], c.script, false);
    // A refused script must not be run: the can-run answer is the only script event of this batch.
    EXPECT_TRUE(Runs(r).empty()) << r.Describe();
    std::vector<Event> alerts = r.OfKind("alert");
    ASSERT_EQ(alerts.size(), 1u) << r.Describe();
    ExpectOneButtonAlert(alerts[0], kScriptNotFound);
  }
}

TEST_F(PluginEndToEnd, AScriptInstalledLaterIsFoundByTheNextRun) {
  RunResult before = RunStrict("menu 0x197A06\n");
  ASSERT_EQ(before.OfKind("alert").size(), 1u) << before.Describe();
  // Added between two runs of the same installation. The first run has shown that the script was
  // missing, so the second one's success can come only from this file.
  install.AddScript(L"Info.idrc.jsxbin");
  RunResult after = RunStrict("menu 0x197A06\n");
  std::vector<Event> scripts = Runs(after);
  ASSERT_EQ(scripts.size(), 1u) << after.Describe();
  ExpectScript(scripts[0], "Info.idrc.jsxbin", true);
  EXPECT_TRUE(after.OfKind("alert").empty()) << after.Describe();
}

TEST_F(PluginEndToEnd, BothAboutActionsShowTheAboutBoxInTheChosenLocale) {
  struct {
    const wchar_t* locale;
    const char* start;
  } cases[] = {{L"en_US", "Kelvo Transform 1.0.0\n\nConverts an HML document"},
               {L"ko_KR", "Kelvo Transform 1.0.0\n\nHML \xEB\xAC\xB8\xEC\x84\x9C"}};  // "HML 문서"
  for (const auto& c : cases) {
    SCOPED_TRACE(testsupport::Utf8(c.locale));
    RunResult r = RunStrict("menu 0x197A00\nmenu 0x197A03\n", {L"--locale", c.locale});
    std::vector<Event> alerts = r.OfKind("alert");
    ASSERT_EQ(alerts.size(), 2u) << r.Describe();
    for (const Event& a : alerts) {
      // rfind with position 0 tests for a prefix: it gives 0 if the text begins with it and npos
      // otherwise. Only the start is compared, so the rest of the About text may change freely.
      EXPECT_EQ(a.Text("text").rfind(c.start, 0), 0u) << a.Text("text");
      // The alert is compared with its own text, so this call checks just the button, the default
      // and the icon.
      ExpectOneButtonAlert(a, a.Text("text"));
    }
    EXPECT_EQ(alerts[0].Text("text"), alerts[1].Text("text"));
    EXPECT_TRUE(r.OfKind("script").empty()) << r.Describe();
  }
}

// The script actions are enabled by the action component; the About items
// are always enabled by the host and never asked about.
TEST_F(PluginEndToEnd, MenuStatesEnableEveryActionTheScriptOnesThroughTheComponent) {
  RunResult r = RunStrict("menu states\n");
  std::vector<Event> states = r.OfKind("menu-state");
  ASSERT_EQ(states.size(), 4u) << r.Describe();
  for (const Event& s : states) {
    // The number may be journalled with either letter case in its hex digits, so it is lowered
    // before the comparison.
    const std::string action = Lower(s.Text("action"));
    const bool script = action == "0x197a06" || action == "0x197a07";
    EXPECT_TRUE(s.Bool("enabled")) << action;
    EXPECT_EQ(s.Text("enabling"), script ? "custom" : "always") << action;
  }
}

TEST_F(PluginEndToEnd, ThePanelMakesTheWorkFoldersInTheDocumentsFolder) {
  const std::wstring base = install.Documents() + L"\\Kelvo Transform";
  // A folder that is there already keeps what it holds.
  ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((base + L"\\After").c_str(), nullptr));
  testsupport::WriteFile(base + L"\\After\\kept.txt", "kept");
  RunStrict("panel show\n");
  // After was there before the run and Before was not, so this shows that a missing folder is
  // added beside an existing one, with nothing else made next to them.
  EXPECT_EQ(testsupport::List(base), (std::vector<std::wstring>{L"After", L"Before"}));
  EXPECT_EQ(testsupport::ReadFile(base + L"\\After\\kept.txt"), "kept");
  EXPECT_TRUE(testsupport::List(base + L"\\Before").empty());
}

TEST_F(PluginEndToEnd, WithoutADocumentsFolderNoFolderIsMadeAndScriptsStillRun) {
  install.AddAllScripts();
  // Installation::Run adds its own --documents unless the options hold that or --no-documents, so
  // the host really runs without a documents folder here.
  RunResult r = RunStrict("panel show\npress 0x197A02\n", {L"--no-documents"});
  std::vector<Event> scripts = Runs(r);
  ASSERT_EQ(scripts.size(), 1u) << r.Describe();
  ExpectScript(scripts[0], "Info.idrc.jsxbin", true);
  EXPECT_TRUE(testsupport::List(install.Documents()).empty());
  // The folder must not turn up in the installation's root either, which is the host's working
  // directory and where a relative path would lead.
  EXPECT_FALSE(testsupport::Exists(install.Path(L"Kelvo Transform")));
}

}  // namespace

namespace {

// One whole conversion: the dialog answered with a real HML file, a text
// frame picked with the selection tool, the loopback peer as the conversion
// server, the equations written as ".tex" files and the story printed.
const char kDocument[] =
    "{ \"stories\": { \"s1\": \"Old text\\rto be replaced\" },\n"
    "  \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", \"story\": \"s1\" },\n"
    "              { \"name\": \"P\", \"kind\": \"picture\" } ] }\n";

// Opens the layout, selects frame A, has the dialog answered as `dialog`
// says ("answer PATH" or "cancel"), shows the panel, runs `between`, presses
// the conversion button and prints the story.
std::string ConversionBatch(const std::wstring& layout, const std::string& dialog,
                            const std::string& between = "") {
  // The dialog's answer is given before the press that opens the dialog. `between` is put straight
  // in front of the press command, so it must be empty or end in a line end. The caller adds quit.
  return "open " + testsupport::Utf8(layout) + "\nselect frames A\ndialog " + dialog +
         "\npanel show\n" + between + "press 0x197A04\nprint story A\n";
}

// Two equations, each marked "$1" ... "$1" as the server writes them.
const char kAnswer[] =
    "job7/\xEC\x88\x98\xED\x95\x99//20261218\r\n"  // "수학"
    "Area $1\\pi r^2$1 and $1a+b$1!\r";

TEST_F(PluginEndToEnd, AConversionFromTheDialogToThePrintedStoryAndTheTexFiles) {
  testpeer::HttpPeer peer;
  // Scripted answers are used up in order: the first goes to the upload, the second to the
  // completion notice.
  peer.Script(testpeer::Answer::Ok(kAnswer));
  peer.Script(testpeer::Answer::Ok("ok"));
  testsupport::WriteFile(install.Path(L"layout.json"), kDocument);
  const std::wstring hml = install.Path(L"\uC2DC\uD5D8.hml");  // "시험.hml"
  testsupport::WriteFile(hml, "<?xml version=\"1.0\"?><HWPML/>");

  const std::string batch =
      ConversionBatch(install.Path(L"layout.json"), "answer " + testsupport::Utf8(hml));
  // Calls the installation directly because the fixture's RunStrict takes no environment, so
  // --strict and quit are added by hand.
  RunResult r = install.Run({L"--strict", L"--locale", L"en_US"}, batch + "quit\n",
                            {L"KELVO_SERVER_ADDRESS=" + testsupport::FromUtf8(peer.Url())});
  ASSERT_EQ(r.exitCode, 0u) << r.Describe();
  EXPECT_TRUE(r.OfKind("leak").empty()) << r.Describe();

  // The server saw the upload, then the completion notice.
  ASSERT_TRUE(peer.WaitForRequests(2)) << r.Describe();
  testpeer::Request upload = peer.RequestAt(0);
  testpeer::Request notice = peer.RequestAt(1);
  EXPECT_EQ(upload.target, "/cgi-bin/hml2indesign.cgi");
  EXPECT_NE(upload.body.find("<?xml version=\"1.0\"?><HWPML/>"), std::string::npos);
  EXPECT_NE(upload.body.find("\xBD\xC3\xC7\xE8.hml"), std::string::npos);  // the file name in CP949
  EXPECT_EQ(notice.target, "/cgi-bin/terminate.cgi");
  // The notice's path is built from the answer's first line, with a slash put in front and the
  // double slash made single: job7/...//20261218 is sent as /job7/.../20261218.
  EXPECT_NE(notice.body.find("/job7/\xBC\xF6\xC7\xD0/20261218"), std::string::npos) << notice.body;

  // The user saw the completion alert, and nothing else.
  std::vector<Event> alerts = r.OfKind("alert");
  ASSERT_EQ(alerts.size(), 1u) << r.Describe();
  EXPECT_EQ(alerts[0].Text("text"), "The conversion is complete.");

  // Two ".tex" files in Before\, named as the placeholders in the story.
  const std::wstring before = install.Documents() + L"\\Kelvo Transform\\Before";
  std::vector<std::wstring> files = testsupport::List(before);
  ASSERT_EQ(files.size(), 2u) << r.Describe();
  // The markers around an equation give way to plain dollar signs: $1\pi r^2$1 in the answer
  // becomes $\pi r^2$ and a line end in the file.
  EXPECT_EQ(testsupport::ReadFile(before + L"\\" + files[0]), "$\\pi r^2$\r\n");
  EXPECT_EQ(testsupport::ReadFile(before + L"\\" + files[1]), "$a+b$\r\n");

  std::vector<Event> stories = r.OfKind("story");
  ASSERT_EQ(stories.size(), 1u) << r.Describe();
  // Cuts the four characters of ".tex", leaving the name that the story's placeholder must carry
  // with ".eps" instead. The files of one conversion differ in the number at the end, so the
  // listing has the first equation first.
  std::string base0 = testsupport::Utf8(files[0].substr(0, files[0].size() - 4));
  std::string base1 = testsupport::Utf8(files[1].substr(0, files[1].size() - 4));
  EXPECT_EQ(base0.substr(base0.size() - 2), "_1");
  EXPECT_EQ(stories[0].Text("frame"), "A");
  // The answer's first line stays in the story as it came; just the two marked equations are
  // replaced, and the text around them is kept.
  EXPECT_EQ(stories[0].Text("text"), "job7/\xEC\x88\x98\xED\x95\x99//20261218\r\nArea <<" + base0 +
                                         ".eps>> and <<" + base1 + ".eps>>!\r")
      << r.Describe();
}

TEST_F(PluginEndToEnd, ACancelledDialogEndsTheConversionQuietly) {
  // No answer is scripted since no request is expected; the peer is there to count them.
  testpeer::HttpPeer peer;
  testsupport::WriteFile(install.Path(L"layout.json"), kDocument);
  const std::string batch = ConversionBatch(install.Path(L"layout.json"), "cancel");
  RunResult r = install.Run({L"--strict"}, batch + "quit\n",
                            {L"KELVO_SERVER_ADDRESS=" + testsupport::FromUtf8(peer.Url())});
  ASSERT_EQ(r.exitCode, 0u) << r.Describe();
  EXPECT_TRUE(r.OfKind("leak").empty()) << r.Describe();
  // Exactly one dialog event shows that the press did open the dialog, so the quiet end comes from
  // the cancel and not from a conversion that never began.
  EXPECT_EQ(r.OfKind("dialog").size(), 1u) << r.Describe();
  EXPECT_TRUE(r.OfKind("alert").empty()) << r.Describe();
  EXPECT_EQ(peer.RequestCount(), 0u);
  ASSERT_EQ(r.OfKind("story").size(), 1u);
  EXPECT_EQ(r.OfKind("story")[0].Text("text"), "Old text\rto be replaced");
}

}  // namespace

namespace {

TEST_F(PluginEndToEnd, AnUnreachableServerGetsTheConnectionFailedTextOfTheLocale) {
  std::string url;
  {
    // The inner scope ends the peer and closes its port while the address is kept, so a connect to
    // it should be refused at once instead of waiting for the time-out.
    testpeer::HttpPeer gone;  // a port that was just closed
    url = gone.Url();
  }
  testsupport::WriteFile(install.Path(L"layout.json"), kDocument);
  const std::wstring hml = install.Path(L"input.hml");
  testsupport::WriteFile(hml, "<HWPML/>");
  const std::string batch =
      ConversionBatch(install.Path(L"layout.json"), "answer " + testsupport::Utf8(hml));
  RunResult r = install.Run({L"--strict", L"--locale", L"ko_KR"}, batch + "quit\n",
                            {L"KELVO_SERVER_ADDRESS=" + testsupport::FromUtf8(url)});
  ASSERT_EQ(r.exitCode, 0u) << r.Describe();
  EXPECT_TRUE(r.OfKind("leak").empty()) << r.Describe();
  std::vector<Event> alerts = r.OfKind("alert");
  ASSERT_EQ(alerts.size(), 1u) << r.Describe();
  // "변환 서버에 연결할 수 없습니다."
  EXPECT_EQ(
      alerts[0].Text("text").rfind("\xEB\xB3\x80\xED\x99\x98 \xEC\x84\x9C\xEB\xB2\x84\xEC\x97\x90 "
                                   "\xEC\x97\xB0\xEA\xB2\xB0\xED\x95\xA0 \xEC\x88\x98 "
                                   "\xEC\x97\x86\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4.",
                                   0),
      0u)
      << alerts[0].Text("text");
  // Nothing came back from a server, so no equation file may exist and the story below must still
  // hold its old text.
  EXPECT_TRUE(testsupport::List(install.Documents() + L"\\Kelvo Transform\\Before").empty());
  ASSERT_EQ(r.OfKind("story").size(), 1u);
  EXPECT_EQ(r.OfKind("story")[0].Text("text"), "Old text\rto be replaced");
}

}  // namespace

namespace {

// Conversions that go wrong: whatever the server or the disk does, the user
// is told, and the story and the Before folder stay as they were.
const std::string kOldText = "Old text\rto be replaced";

// Adds to the fixture a standard conversion and the checks that its failure tests share. Convert
// sets up the files, the batch and the server address, and the RunStrict below runs them; a test
// looks at the alert keys, the story, the Before folder and the number of requests the peer saw.
class ConversionOutcomes : public PluginEndToEnd {
 protected:
  std::wstring Before() const { return install.Documents() + L"\\Kelvo Transform\\Before"; }
  std::wstring Hml() const { return install.Path(L"input.hml"); }

  // Opens the layout, picks frame A, answers the dialog with the HML file
  // and presses the conversion button; `between` goes after the panel is
  // shown and before the press.
  RunResult Convert(const testpeer::HttpPeer& peer, const std::string& between = "",
                    std::vector<std::wstring> options = {}, std::vector<std::wstring> env = {},
                    const std::function<void(const std::wstring&)>& during = {}) {
    testsupport::WriteFile(install.Path(L"layout.json"), kDocument);
    // A file the test has written beforehand is kept.
    if (!testsupport::Exists(Hml())) testsupport::WriteFile(Hml(), "<HWPML/>");
    const std::string batch = ConversionBatch(install.Path(L"layout.json"),
                                              "answer " + testsupport::Utf8(Hml()), between);
    // Put in front of the test's own options; RunStrict then puts --strict before these.
    options.insert(options.begin(), {L"--locale", L"en_US"});
    // The address is added last, and EnvironmentBlock lets a later entry replace an earlier one of
    // the same name, so the peer's address wins over one in the given entries or in the machine's
    // environment.
    env.push_back(L"KELVO_SERVER_ADDRESS=" + testsupport::FromUtf8(peer.Url()));
    return RunStrict(batch, options, env, during);
  }

  // This hides the base class's RunStrict inside these tests, so a call here must give the options
  // and the environment. `during` is passed on to Installation::Run and may throw, which ends the
  // host.
  RunResult RunStrict(const std::string& batch, std::vector<std::wstring> options,
                      const std::vector<std::wstring>& env,
                      const std::function<void(const std::wstring&)>& during = {}) {
    options.insert(options.begin(), L"--strict");
    RunResult r = install.Run(options, batch + "quit\n", env, during);
    EXPECT_EQ(r.exitCode, 0u) << r.Describe();
    EXPECT_TRUE(r.OfKind("leak").empty()) << r.Describe();
    EXPECT_TRUE(r.journalError.empty()) << r.journalError;
    return r;
  }

  static std::vector<std::string> AlertKeys(const RunResult& r) {
    std::vector<std::string> keys;
    for (const Event& a : r.OfKind("alert"))
      keys.push_back(a.IsNull("key") ? "text: " + a.Text("text") : a.Text("key"));
    return keys;
  }

  static std::string StoryOf(const RunResult& r) {
    std::vector<Event> stories = r.OfKind("story");
    // With no story event, or more than one, a marker such as "<0 stories>" is returned. It equals
    // no expected story, so the comparison fails and says why.
    return stories.size() == 1 ? stories[0].Text("text")
                               : "<" + std::to_string(stories.size()) + " stories>";
  }

  void ExpectNothingChanged(const RunResult& r, const std::string& key) {
    // The whole list is compared, so a second alert fails the check just as a wrong one does.
    EXPECT_EQ(AlertKeys(r), std::vector<std::string>{key}) << r.Describe();
    EXPECT_EQ(StoryOf(r), kOldText);
  }
};

// One way for the server to fail: the answer it gives to the upload, the key of the alert that
// must follow, and extra environment entries for the run.
struct Misbehaviour {
  const char* what;
  testpeer::Answer upload;
  const char* key;
  std::vector<std::wstring> env;
};

TEST_F(ConversionOutcomes, AServerThatFailsChangesNothingAndSaysWhy) {
  // The cut-off answers declare this length but send 3 KB of it, so the client can tell that the
  // body is incomplete.
  const std::string body(100 * 1024, 'x');
  const Misbehaviour cases[] = {
      {"HTTP 500 with an HTML body",
       testpeer::Answer::Status(500, "Internal Server Error",
                                "<html><body><h1>Error code: 501</h1></body></html>"),
       "0x197a00kServerErrorKey",
       {}},
      {"404 with an empty body",
       testpeer::Answer::Status(404, "Not Found", ""),
       "0x197a00kServerErrorKey",
       {}},
      {"200 with an empty body", testpeer::Answer::Ok(""), "0x197a00kEmptyAnswerKey", {}},
      {"3 KB of a declared 100 KB",
       testpeer::Answer::CutOff(body, 3 * 1024),
       "0x197a00kBrokenAnswerKey",
       {}},
      {"closed with no answer", testpeer::Answer::Hangup(), "0x197a00kBrokenAnswerKey", {}},
      {"reset mid-body",
       testpeer::Answer::CutOff(body, 3 * 1024).EndingWithReset(),
       "0x197a00kBrokenAnswerKey",
       {}},
      {"never answers",
       testpeer::Answer::Silent(),
       "0x197a00kTimedOutKey",
       {L"KELVO_TIMEOUT_SECONDS=2"}},
  };
  for (const Misbehaviour& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer for each case keeps the request count apart. The installation is shared, so an
    // equation file left by one case would also fail the ones after it.
    testpeer::HttpPeer peer(c.upload);
    RunResult r = Convert(peer, "", {}, c.env);
    ExpectNothingChanged(r, c.key);
    EXPECT_TRUE(testsupport::List(Before()).empty());
    // The upload is the only request. A second one would be the notice, telling the server that a
    // failed conversion was complete.
    EXPECT_EQ(peer.RequestCount(), 1u) << "no completion notice";
  }
}

TEST_F(ConversionOutcomes, TheServerErrorAlertNamesTheStatusAndTheFirstLineOfThePage) {
  // The first line with text, its markup left out, as a plain web server writes its error page.
  testpeer::HttpPeer peer(testpeer::Answer::Status(
      501, "Unsupported method",
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n  <head>\n    <title>Error response</title>\n"
      "  </head>\n  <body><p>Error code: 501</p></body>\n</html>\n"));
  RunResult r = Convert(peer);
  ASSERT_EQ(r.OfKind("alert").size(), 1u) << r.Describe();
  // The number comes from the HTTP status and the words from the page's title, the first text left
  // once the markup is gone. The status line's own reason, "Unsupported method", is not shown.
  EXPECT_EQ(r.OfKind("alert")[0].Text("text"),
            "The conversion server refused the document (HTTP 501: Error response). Nothing was "
            "changed.");
}

TEST_F(ConversionOutcomes, AnHmlFileRemovedAfterTheDialogIsNamedAndNothingIsSent) {
  testpeer::HttpPeer peer(testpeer::Answer::Ok(kAnswer));
  testsupport::WriteFile(Hml(), "<HWPML/>");
  // The remove command stands after the dialog's answer and before the press, so the path chosen
  // no longer exists when the conversion reads it.
  RunResult r = Convert(peer, "remove " + testsupport::Utf8(Hml()) + "\n");
  ExpectNothingChanged(r, "0x197a00kFileUnreadableKey");
  ASSERT_EQ(r.OfKind("alert").size(), 1u);
  const std::string text = r.OfKind("alert")[0].Text("text");
  EXPECT_TRUE(EndsWith(Lower(text), Lower(testsupport::Utf8(Hml())))) << text;
  // Counts connections and not requests: the file has to be read before the server is contacted at
  // all.
  EXPECT_EQ(peer.ConnectionCount(), 0u);
}

TEST_F(ConversionOutcomes, EquationFilesThatCannotBeWrittenLeaveTheStoryAndTheFolderAsTheyWere) {
  // A file where the Before folder should be.
  testsupport::MakeFolders(install.Documents() + L"\\Kelvo Transform");
  // A plain file of that name makes it impossible to create the folder, so writing the equations
  // fails whatever rights the test has.
  testsupport::WriteFile(Before(), "not a folder");
  testpeer::HttpPeer peer(testpeer::Answer::Ok(kAnswer));
  RunResult r = Convert(peer);
  ExpectNothingChanged(r, "0x197a00kEquationFilesFailedKey");
  EXPECT_EQ(testsupport::ReadFile(Before()), "not a folder");
  // The upload went out, but with the equation files failed the server must not get a completion
  // notice.
  EXPECT_EQ(peer.RequestCount(), 1u);
}

#ifdef KELVO_E2E_READONLY_DOCUMENTS
TEST_F(ConversionOutcomes, AReadOnlyBeforeFolderIsNamedAndKeepsNothing) {
  std::wstring documents = L"Z:" + testsupport::FromUtf8(KELVO_E2E_READONLY_DOCUMENTS);
  std::replace(documents.begin(), documents.end(), L'/', L'\\');
  const std::wstring before = documents + L"\\Kelvo Transform\\Before";
  ASSERT_NE(GetFileAttributesW(before.c_str()), INVALID_FILE_ATTRIBUTES)
      << testsupport::Utf8(before) << " is missing: CTest's fixture e2e_plugin.read_only_folder "
      << "makes it before this test";
  // Tests by trying whether the folder is really read-only, since a user with full rights may
  // write there all the same. If the file can be made, closing its handle deletes it and the test
  // is skipped.
  HANDLE probe = CreateFileW((before + L"\\probe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    GTEST_SKIP() << "the fixture could not make " << testsupport::Utf8(before) << " read-only here";
  }
  testpeer::HttpPeer peer(testpeer::Answer::Ok(kAnswer));
  // Naming --documents here keeps Installation::Run from adding its own folder.
  RunResult r = Convert(peer, "", {L"--documents", documents});
  ExpectNothingChanged(r, "0x197a00kEquationFilesFailedKey");
  EXPECT_TRUE(testsupport::List(before).empty());
  EXPECT_EQ(peer.RequestCount(), 1u);
}
#endif

TEST_F(ConversionOutcomes, ABeforeFolderRemovedWhileThePanelIsShownIsMadeAgain) {
  testpeer::HttpPeer peer(testpeer::Answer::Ok(kAnswer));
  // Showing the panel makes the work folders and this command then removes them with their parent,
  // so the conversion cannot rely on what the panel did earlier.
  RunResult r = Convert(
      peer, "remove " + testsupport::Utf8(install.Documents() + L"\\Kelvo Transform") + "\n");
  EXPECT_EQ(AlertKeys(r), std::vector<std::string>{"0x197a00kCompleteConversionKey"})
      << r.Describe();
  EXPECT_EQ(testsupport::List(Before()).size(), 2u);
  // After is checked too, although this conversion puts no file there: both folders are made
  // again, not just the one being written to.
  EXPECT_TRUE(testsupport::IsFolder(install.Documents() + L"\\Kelvo Transform\\After"));
  EXPECT_NE(StoryOf(r), kOldText);
  EXPECT_EQ(peer.RequestCount(), 2u);
}

TEST_F(ConversionOutcomes, ANoticeThatTimesOutLeavesTheTextAndSaysTheServerWasNotTold) {
  testpeer::HttpPeer peer;
  peer.Script(testpeer::Answer::Ok(kAnswer));
  // Accepts the notice and never answers it, so the time-out of two seconds below ends the wait
  // after the upload has already succeeded.
  peer.Script(testpeer::Answer::Silent());
  RunResult r = Convert(peer, "", {}, {L"KELVO_TIMEOUT_SECONDS=2"});
  // The order counts: the conversion is reported complete first, and the unanswered notice is a
  // second alert that does not undo it.
  EXPECT_EQ(AlertKeys(r), (std::vector<std::string>{"0x197a00kCompleteConversionKey",
                                                    "0x197a00kNoticeTimedOutKey"}))
      << r.Describe();
  EXPECT_NE(StoryOf(r).find("Area <<eqn-"), std::string::npos) << StoryOf(r);
  EXPECT_EQ(testsupport::List(Before()).size(), 2u);
  EXPECT_EQ(peer.RequestCount(), 2u);
}

// yyyyMMddHHmmss of a moment, and of each second from one reading to another.
std::string Stamp(const SYSTEMTIME& t) {
  // Room for the 14 digits and the terminating null; snprintf cuts the text short before it would
  // write past the end.
  char text[16];
  std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return text;
}
std::vector<std::string> StampsBetween(const SYSTEMTIME& from, const SYSTEMTIME& to,
                                       int extraSeconds) {
  // The stamps are local time, but turning them into a FILETIME and back treats them the same way
  // in both directions, so no time zone shift gets in. The detour lets the addition of seconds
  // carry over minutes, hours and days.
  FILETIME a, b;
  SystemTimeToFileTime(&from, &a);
  SystemTimeToFileTime(&to, &b);
  ULARGE_INTEGER t{{a.dwLowDateTime, a.dwHighDateTime}}, end{{b.dwLowDateTime, b.dwHighDateTime}};
  // A FILETIME counts units of 100 ns, 10,000,000 to the second. Rounding the start down keeps the
  // last second in: from 10.9 s to 12.1 s the steps are 10, 11 and 12, whereas unrounded they
  // would be 10.9 and 11.9 and miss 12.
  t.QuadPart -= t.QuadPart % 10000000;
  end.QuadPart += 10000000ULL * static_cast<ULONGLONG>(extraSeconds);
  std::vector<std::string> stamps;
  // Both ends are included. With from equal to to and three extra seconds the result is four
  // stamps, the moment itself and the next three.
  for (; t.QuadPart <= end.QuadPart; t.QuadPart += 10000000) {
    FILETIME f{t.LowPart, t.HighPart};
    SYSTEMTIME s;
    FileTimeToSystemTime(&f, &s);
    stamps.push_back(Stamp(s));
  }
  return stamps;
}

// The placeholders of a story, in text order: "eqn-<stamp>_<n>".
std::vector<std::string> Placeholders(const std::string& story) {
  // Takes what stands between "<<" and the next ".eps>>". In "Area <<x.eps>>" the marker is at 5
  // and the ending at 8, so the name starts at 7 and has 8 - 5 - 2 = 1 character.
  std::vector<std::string> names;
  for (size_t at = story.find("<<"); at != std::string::npos; at = story.find("<<", at + 2))
    names.push_back(story.substr(at + 2, story.find(".eps>>", at) - at - 2));
  return names;
}

TEST_F(ConversionOutcomes, TwoConversionsInOneSecondKeepEachTheirOwnEquationFiles) {
  // Together with the current second this blocks four stamps, so that the first conversion has to
  // move on even if the host takes a moment to start.
  const int kTakenSeconds = 3;
  testpeer::HttpPeer peer;
  // Two conversions of two requests each: upload, notice, upload, notice. The letters a and b in
  // the equations show later which conversion wrote a file.
  peer.Script(testpeer::Answer::Ok("j1\r\nA $1a_1$1 and $1a_2$1\r"));
  peer.Script(testpeer::Answer::Ok("ok"));
  peer.Script(testpeer::Answer::Ok("j2\r\nB $1b_1$1 and $1b_2$1\r"));
  peer.Script(testpeer::Answer::Ok("ok"));
  testsupport::WriteFile(
      install.Path(L"two.json"),
      "{ \"stories\": { \"s1\": \"one\", \"s2\": \"two\" },\n"
      "  \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", \"story\": \"s1\" },\n"
      "              { \"name\": \"B\", \"kind\": \"text\", \"story\": \"s2\" } ] }\n");
  testsupport::WriteFile(Hml(), "<HWPML/>");
  const std::string choose = "dialog answer " + testsupport::Utf8(Hml()) + "\n";
  // Written out because ConversionBatch handles frame A alone. Both conversions run in one host
  // process, one straight after the other, which makes it likely that they fall within the same
  // second.
  const std::string batch = "open " + testsupport::Utf8(install.Path(L"two.json")) +
                            "\npanel show\n" + "select frames A\n" + choose + "press 0x197A04\n" +
                            "select frames B\n" + choose + "press 0x197A04\n" +
                            "print story A\nprint story B\n";
  SYSTEMTIME before, after;
  GetLocalTime(&before);
  // Names already taken for the next seconds: the first conversion has to
  // move past them too, and they stay as they are.
  testsupport::MakeFolders(Before());
  // Taken from the reading just before the run, so these names cover the seconds in which the host
  // is expected to start converting.
  const std::vector<std::string> taken = StampsBetween(before, before, kTakenSeconds);
  for (const std::string& stamp : taken)
    testsupport::WriteFile(Before() + L"\\eqn-" + testsupport::FromUtf8(stamp) + L"_1.tex",
                           "taken");
  RunResult r = RunStrict(batch, {L"--locale", L"en_US"},
                          {L"KELVO_SERVER_ADDRESS=" + testsupport::FromUtf8(peer.Url())});
  GetLocalTime(&after);
  EXPECT_EQ(AlertKeys(r), std::vector<std::string>(2, "0x197a00kCompleteConversionKey"))
      << r.Describe();
  EXPECT_EQ(peer.RequestCount(), 4u);

  std::vector<Event> stories = r.OfKind("story");
  ASSERT_EQ(stories.size(), 2u) << r.Describe();
  const std::vector<std::string> first = Placeholders(stories[0].Text("text"));
  const std::vector<std::string> second = Placeholders(stories[1].Text("text"));
  ASSERT_EQ(first.size(), 2u) << stories[0].Text("text");
  ASSERT_EQ(second.size(), 2u) << stories[1].Text("text");
  // A conversion takes a second of the run, or a later one when its names
  // were taken: by the files above, and the second by the first.
  const std::vector<std::string> run = StampsBetween(before, after, kTakenSeconds + 1),
                                 moved = StampsBetween(before, after, kTakenSeconds + 2);
  // The rows hold references to the vectors above, which outlive the array.
  const struct {
    const std::vector<std::string>& names;
    const char* letter;
    const std::vector<std::string>& stamps;
  } conversions[] = {{first, "a", run}, {second, "b", moved}};
  std::vector<std::wstring> expectedFiles;
  for (const auto& c : conversions) {
    for (size_t k = 0; k < 2; ++k) {
      const std::string& name = c.names[k];
      // "eqn-" is 4 characters, the stamp 14 and "_1" or "_2" 2, so 20 in all. It is asserted
      // because the substr calls below rely on these positions.
      ASSERT_EQ(name.size(), 4 + 14 + 2u) << name;
      EXPECT_EQ(name.substr(0, 4), "eqn-");
      EXPECT_NE(std::find(c.stamps.begin(), c.stamps.end(), name.substr(4, 14)), c.stamps.end())
          << name;
      EXPECT_EQ(name.substr(18), "_" + std::to_string(k + 1));
      // The content ties the file to its conversion: a_1 and a_2 for the first, b_1 and b_2 for
      // the second. Had the second reused the first one's names, the a files would now hold the b
      // equations.
      EXPECT_EQ(testsupport::ReadFile(Before() + L"\\" + testsupport::FromUtf8(name) + L".tex"),
                std::string("$") + c.letter + "_" + std::to_string(k + 1) + "$\r\n");
      expectedFiles.push_back(testsupport::FromUtf8(name) + L".tex");
    }
  }
  // Both conversions number their equations from 1, so the stamp is what keeps their names apart.
  EXPECT_NE(first[0].substr(4, 14), second[0].substr(4, 14));
  for (const std::string& stamp : taken) {
    const std::wstring name = L"eqn-" + testsupport::FromUtf8(stamp) + L"_1.tex";
    EXPECT_EQ(testsupport::ReadFile(Before() + L"\\" + name), "taken");
    expectedFiles.push_back(name);
  }
  // The four new files and the four blocked ones must be all there is. Sorting puts the expected
  // names in the listing's order, and a leftover from a stamp that was tried and given up would
  // show up here.
  std::sort(expectedFiles.begin(), expectedFiles.end());
  EXPECT_EQ(testsupport::List(Before()), expectedFiles);
}

}  // namespace

namespace {

constexpr uint64_t kMB = 1024 * 1024;

// An answer's start as the server writes it; the rest of a large one is
// plain text, so that one that got through would hold no equations.
const char kAnswerStart[] = "20261218/7\r\n";
const char kPlainText[] = "Some text of a paragraph.\r";

// With `declared` false the answer carries no length, so its size cannot be known before it has
// been read.
testpeer::Answer Large(uint64_t bytes, bool declared = true) {
  return testpeer::Answer::Generated(bytes, kAnswerStart, declared, kPlainText);
}

// Like Misbehaviour, with the pieces of text that the alert must contain besides having the right
// key.
struct LargeAnswer {
  const char* what;
  testpeer::Answer upload;
  std::vector<std::wstring> env;
  const char* key;
  std::vector<std::string> named;  // what the alert's text names
};

// However large the answer, the host goes on: the answer is refused with
// its size named, the story and Before\ stay as they were, and the server
// gets no notice.
TEST_F(ConversionOutcomes, ALargeAnswerIsRefusedWithItsSizeNamedAndChangesNothing) {
  // Raises the limit to 1024 MB. The answer of 1 GB is exactly that large and so passes the size
  // check, which leads to the failure to hold its text. Where no length is declared and the
  // default limit applies, the alert names that limit, 64 MB, since the full size is unknown.
  const std::wstring taken = L"KELVO_MAX_ANSWER_MB=1024";
  const LargeAnswer cases[] = {
      {"150 MB declared", Large(150 * kMB), {}, "0x197a00kAnswerTooLargeKey", {"150 MB"}},
      {"1 GB declared", Large(1024 * kMB), {}, "0x197a00kAnswerTooLargeKey", {"1024 MB"}},
      {"150 MB without a length", Large(150 * kMB, false), {}, "0x197a00kAnswerOverLimitKey",
       {"64 MB"}},
      {"1 GB declared, up to 1024 MB taken: its text cannot be held", Large(1024 * kMB), {taken},
       "0x197a00kAnswerOutOfMemoryKey", {"1024 MB"}},
      {"300 MB without a length, up to 1024 MB taken: read, then too large to hold",
       Large(300 * kMB, false), {taken}, "0x197a00kAnswerOutOfMemoryKey", {"300 MB"}},
  };
  for (const LargeAnswer& c : cases) {
    SCOPED_TRACE(c.what);
    testpeer::HttpPeer peer(c.upload, testpeer::PeerOptions{false});
    RunResult r = Convert(peer, "", {}, c.env);
    ExpectNothingChanged(r, c.key);
    ASSERT_EQ(r.OfKind("alert").size(), 1u);
    // Only the size is searched for, so the wording around it may change without breaking the
    // test.
    for (const std::string& named : c.named)
      EXPECT_NE(r.OfKind("alert")[0].Text("text").find(named), std::string::npos)
          << r.OfKind("alert")[0].Text("text");
    EXPECT_TRUE(testsupport::List(Before()).empty());
    EXPECT_EQ(peer.RequestCount(), 1u) << "no completion notice";
  }
}

// Bytes up to the end of an answer's head.
size_t HeadLength(const testpeer::Answer& a) { return a.bytes.find("\r\n\r\n") + 4; }

// Waits for the journal to hold an alert; the moment it did.
ULONGLONG WhenAlerted(const std::wstring& journal) {
  // Called while the host is running. Throwing after a minute makes RunProcess kill the host and
  // pass the exception on, so the test fails instead of hanging.
  const ULONGLONG giveUp = GetTickCount64() + 60000;
  // The whole journal is read again on each pass, which works because the host writes each event
  // as it happens. The pause of 20 ms adds little to the moment that is measured.
  while (testsupport::ReadFile(journal).find("\"event\":\"alert\"") == std::string::npos) {
    if (GetTickCount64() > giveUp) throw std::runtime_error("no alert within 60 s");
    Sleep(20);
  }
  return GetTickCount64();
}

// A server that sends its answer a byte at a time would keep every wait of
// WinINet's short: the time-out still bounds the exchange as a whole, the
// upload's and the notice's alike, and the alert comes when it is up.
TEST_F(ConversionOutcomes, ADrippingServerIsGivenUpWhenTheTimeOutIsUp) {
  const uint32_t kSeconds = 3;
  // At one byte every 500 ms this body would take 500 seconds, far beyond the time-out of three.
  // Each single wait is only half a second, so a limit on the waits alone would not end the
  // exchange.
  const testpeer::Answer body = testpeer::Answer::Ok(std::string(1000, 'd'));
  const struct {
    const char* what;
    bool notice;
    testpeer::Answer answer;
    std::vector<std::string> keys;
  } cases[] = {
      {"the upload's answer, its body a byte every 500 ms", false,
       testpeer::Answer(body).Dripping(HeadLength(body), 500), {"0x197a00kTimedOutKey"}},
      {"the upload's answer, its head a byte every 500 ms", false,
       testpeer::Answer(body).Dripping(1, 500), {"0x197a00kTimedOutKey"}},
      {"the notice's answer, its body a byte every 500 ms", true,
       testpeer::Answer(body).Dripping(HeadLength(body), 500),
       {"0x197a00kCompleteConversionKey", "0x197a00kNoticeTimedOutKey"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testpeer::HttpPeer peer;
    if (c.notice) peer.Script(testpeer::Answer::Ok(kAnswer));
    peer.Script(c.answer);
    ULONGLONG asked = 0, alerted = 0;
    RunResult r = Convert(peer, "", {}, {L"KELVO_TIMEOUT_SECONDS=" + std::to_wstring(kSeconds)},
                          [&](const std::wstring& journal) {
                            // Waits for the request whose answer drips: the first for an upload,
                            // the second for the notice. Throwing here ends the host and fails the
                            // test.
                            if (!peer.WaitForRequests(c.notice ? 2 : 1, std::chrono::seconds(60)))
                              throw std::runtime_error("the request never came");
                            // The clock starts when the peer has the request, slightly after the
                            // client began its own count. That is why the lower bound below allows
                            // 500 ms less than the time-out.
                            asked = GetTickCount64();
                            if (c.notice) {
                              // The completion alert comes before the notice is sent.
                              const ULONGLONG giveUp = asked + 60000;
                              // WhenAlerted would stop at the completion alert, which is already
                              // in the journal, so the notice's own key is looked for. If it never
                              // comes the loop ends after a minute without throwing, and the upper
                              // bound below fails the test.
                              while (testsupport::ReadFile(journal).find("NoticeTimedOut") ==
                                         std::string::npos &&
                                     GetTickCount64() < giveUp)
                                Sleep(20);
                              alerted = GetTickCount64();
                            } else {
                              alerted = WhenAlerted(journal);
                            }
                          });
    EXPECT_EQ(AlertKeys(r), c.keys) << r.Describe();
    // With three seconds set, the alert must come between 2500 and 4000 ms after the request.
    EXPECT_LE(alerted - asked, kSeconds * 1000 + 1000) << "the time-out and about a second";
    EXPECT_GE(alerted - asked, kSeconds * 1000 - 500);
    // In the notice's case the conversion itself has succeeded, so the story and the folder have
    // changed and are not compared.
    if (!c.notice) {
      EXPECT_EQ(StoryOf(r), kOldText);
      EXPECT_TRUE(testsupport::List(Before()).empty());
    }
  }
}

// The dialog's filters, as the journal shows them in each locale.
TEST_F(ConversionOutcomes, TheDialogOffersHmlFirstThenHwpxAndHwp) {
  const struct {
    const wchar_t* locale;
    std::vector<std::pair<std::string, std::string>> filters;
  } cases[] = {
      {L"en_US", {{"Hml file(hml)", "hml"}, {"HWPX (*.hwpx)", "hwpx"}, {"HWP (*.hwp)", "hwp"}}},
      {L"ko_KR",
       {{"Hml file(hml)", "hml"},
        {"HWPX \xEB\xAC\xB8\xEC\x84\x9C (*.hwpx)", "hwpx"},  // "HWPX 문서 (*.hwpx)"
        {"HWP \xEB\xAC\xB8\xEC\x84\x9C (*.hwp)", "hwp"}}},
  };
  testpeer::HttpPeer peer;
  testsupport::WriteFile(install.Path(L"layout.json"), kDocument);
  for (const auto& c : cases) {
    SCOPED_TRACE(testsupport::Utf8(c.locale));
    // Cancelling is enough: the dialog's event lists its filters whatever the answer, and no
    // request has to be served.
    RunResult r = RunStrict(ConversionBatch(install.Path(L"layout.json"), "cancel"),
                            {L"--locale", c.locale},
                            {L"KELVO_SERVER_ADDRESS=" + testsupport::FromUtf8(peer.Url())});
    std::vector<Event> dialogs = r.OfKind("dialog");
    ASSERT_EQ(dialogs.size(), 1u) << r.Describe();
    const e2e::Json* filters = dialogs[0].Field("filters");
    ASSERT_TRUE(filters != nullptr);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const e2e::Json& f : filters->items)
      shown.emplace_back(f.Find("name")->text, f.Find("extension")->text);
    // Compares the names, the extensions and their order, so HML has to stay the first one
    // offered.
    EXPECT_EQ(shown, c.filters);
  }
  EXPECT_EQ(peer.RequestCount(), 0u);
}

// This machine's identity as the plug-in sends it: the prefix's MachineGuid.
std::string MachineIdentity() {
  HKEY key = nullptr;
  wchar_t value[100] = {};
  // Leaves out the last character of the zeroed buffer, so the value ends in a null even if the
  // registry holds it without one.
  DWORD size = sizeof value - sizeof(wchar_t);
  // KEY_WOW64_64KEY opens the 64-bit view of the registry even from a 32-bit process, which would
  // otherwise be sent to a separate view.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    RegQueryValueExW(key, L"MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
  }
  // If the key or value cannot be read this is just "::8", three characters long, which is why the
  // test asserts a length above 3 before using it.
  return testsupport::Utf8(value) + "::8";
}

const std::string kBoundaryLine = "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n";

// Whatever the file chosen, its bytes go out as they are: an HWPX package
// as much as an HML document, whose request stays what it was.
TEST_F(ConversionOutcomes, TheChosenFileGoesOutByteForByte) {
  // The length is given because the text holds null bytes, at which a plain literal would end.
  std::string package("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10);
  // 37 is odd and so shares no factor with 256: any 256 bytes in a row hold every byte value once.
  // The bytes added after the loop put line ends, a null and two dashes at the very end, where a
  // mistake in finding the part's end would show.
  for (int i = 0; i < 5000; ++i) package += static_cast<char>((i * 37) % 256);
  package += std::string("\r\n\0\xFF\r\n--", 8);
  const struct {
    const wchar_t* name;
    std::string bytes;
  } files[] = {
      {L"\uC2DC\uD5D8.hml", "<?xml version=\"1.0\"?><HWPML>\r\n\xEA\xB0\x80</HWPML>"},  // 시험.hml
      {L"\uBB38\uC81C.hwpx", package},                                             // 문제.hwpx
  };
  const std::string identity = MachineIdentity();
  ASSERT_GT(identity.size(), 3u);
  testsupport::WriteFile(install.Path(L"layout.json"), kDocument);
  for (const auto& f : files) {
    SCOPED_TRACE(testsupport::Utf8(f.name));
    const std::wstring path = install.Path(f.name);
    testsupport::WriteFile(path, f.bytes);
    testpeer::HttpPeer peer;
    peer.Script(testpeer::Answer::Ok(kAnswer));
    peer.Script(testpeer::Answer::Ok("ok"));
    RunResult r = RunStrict(
        ConversionBatch(install.Path(L"layout.json"), "answer " + testsupport::Utf8(path)),
        {L"--locale", L"en_US"}, {L"KELVO_SERVER_ADDRESS=" + testsupport::FromUtf8(peer.Url())});
    EXPECT_EQ(AlertKeys(r), std::vector<std::string>{"0x197a00kCompleteConversionKey"})
        << r.Describe();
    // The complete body expected: the machine's identity, then the file under its full path in the
    // platform code page, then the closing boundary with two more dashes. Nothing may be added to
    // or changed in the file's bytes between the blank line and the last line end.
    const std::string body = kBoundaryLine +
                             "Content-Disposition: form-data; name=\"user_info\"\r\n\r\n" +
                             identity + "\r\n" + kBoundaryLine +
                             "Content-Disposition: form-data; name=\"fileUpload\"; filename=\"" +
                             testsupport::Ansi(path) + "\"\r\n\r\n" + f.bytes +
                             "\r\n----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n";
    const testpeer::Request upload = peer.RequestAt(0);
    EXPECT_EQ(upload.target, "/cgi-bin/hml2indesign.cgi");
    // Compared inside EXPECT_TRUE so that a failure does not print thousands of binary bytes.
    EXPECT_TRUE(upload.body == body) << "the upload differs from the file's bytes";
    EXPECT_EQ(upload.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(peer.RequestAt(1).target, "/cgi-bin/terminate.cgi");
    // Clears the equation files so that the next file's conversion starts with an empty folder.
    for (const std::wstring& tex : testsupport::List(Before())) DeleteFileW((Before() + L"\\" + tex).c_str());
  }
}

// Each ".tex" file holds its equation's bytes in the platform code page and
// CR LF, many files of many sizes and Hangul among them.
TEST_F(ConversionOutcomes, EveryTexFileHoldsItsEquationsBytes) {
  std::wstring text = L"20261218/7\r\n";
  std::vector<std::wstring> bodies;
  for (int n = 1; n <= 120; ++n) {
    std::wstring body = L"x_" + std::to_wstring(n);
    // The n-th equation gets n * 7 more characters, from 7 up to 840, every fifth of them Hangul.
    // For n = 1 these are a Hangul syllable, b, c, d, e, the syllable again and g. Such a mix
    // makes the length in bytes differ from the length in characters.
    for (int k = 0; k < n * 7; ++k) body += k % 5 == 0 ? L'\uD55C' : static_cast<wchar_t>(L'a' + k % 26);
    bodies.push_back(body);
    text += L"Line " + std::to_wstring(n) + L" $1" + body + L"$1 and on\r";
  }
  testpeer::HttpPeer peer;
  peer.Script(testpeer::Answer::Ok(testsupport::Utf8(text)));
  peer.Script(testpeer::Answer::Ok("ok"));
  RunResult r = Convert(peer);
  EXPECT_EQ(AlertKeys(r), std::vector<std::string>{"0x197a00kCompleteConversionKey"})
      << r.Describe();
  const std::vector<std::string> names = Placeholders(StoryOf(r));
  // Asserted because the loop below uses one index for the names and the equations.
  ASSERT_EQ(names.size(), bodies.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The names come from the story and so are in the order of the equations. A sorted listing
    // would not do, as it puts _10 before _2.
    const std::wstring file = Before() + L"\\" + testsupport::FromUtf8(names[i]) + L".tex";
    EXPECT_TRUE(testsupport::ReadFile(file) == "$" + testsupport::Ansi(bodies[i]) + "$\r\n")
        << names[i];
  }
  // No file beyond the 120 expected ones may be left in the folder.
  EXPECT_EQ(testsupport::List(Before()).size(), bodies.size());
}

}  // namespace

namespace {

// Well over the default limit and well under what the host holds: with the
// limit raised, a 100 MB answer converts end to end (its story is not
// printed, which would put 100 MB into the journal).
TEST_F(ConversionOutcomes, AHundredMegabyteAnswerConvertsWhenTheLimitTakesIt) {
  const uint64_t kBytes = 100 * kMB;
  // An equation at the start of each megabyte's pattern: 100 of them.
  std::string pattern = "An equation $1x^2+y$1 here.\r";
  while (pattern.size() < kMB) pattern += kPlainText;
  // Cuts the pattern to exactly one megabyte, so that 100 MB repeat it 100 times. The equation
  // stands at its start, so the cut takes only plain text.
  pattern.resize(kMB);
  testpeer::HttpPeer server(testpeer::Answer::Ok("ok"), testpeer::PeerOptions{false});
  // The scripted answer serves the upload; the short one given to the constructor is left for the
  // completion notice.
  server.Script(testpeer::Answer::Generated(kBytes, kAnswerStart, true, pattern));
  testsupport::WriteFile(install.Path(L"layout.json"), kDocument);
  testsupport::WriteFile(Hml(), "<HWPML/>");
  // Written out because ConversionBatch ends by printing the story.
  const std::string batch = "open " + testsupport::Utf8(install.Path(L"layout.json")) +
                            "\nselect frames A\ndialog answer " + testsupport::Utf8(Hml()) +
                            "\npanel show\npress 0x197A04\n";
  RunResult r = RunStrict(batch, {L"--locale", L"en_US"},
                          {L"KELVO_SERVER_ADDRESS=" + testsupport::FromUtf8(server.Url()),
                           L"KELVO_MAX_ANSWER_MB=1024"});
  EXPECT_EQ(AlertKeys(r), std::vector<std::string>{"0x197a00kCompleteConversionKey"})
      << r.Describe();
  // One file for each repeat of the pattern, which shows that the answer was converted to its end
  // and not just in part.
  EXPECT_EQ(testsupport::List(Before()).size(), 100u);
  EXPECT_EQ(server.RequestCount(), 2u) << "the completion notice went out";
}

}  // namespace
