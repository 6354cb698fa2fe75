// The whole conversion in the host layer: real documents with text,
// threaded and picture frames, the plug-in's selection suite from its own
// boss table, the open-file dialog answered from its queue, a real HML file
// and real ".tex" files in a temporary documents folder, the settings read
// from a registry key of this process's own, and a real HTTP peer on
// loopback serving scripted answers. Each scenario reads back the host's
// alerts and progress bars, the story text, the files and the requests the
// peer received, and ends with nothing still held.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conversion/ConversionWorkflow.h"
#include "base/KelvoID.h"
#include "base/KelvoMessages.h"
#include "base/iGlobal.h"
#include "runtime/Dialogs.h"
#include "runtime/DocumentRuntime.h"
#include "runtime/Events.h"
#include "runtime/HostSettings.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/StringTables.h"
#include "selection/KelvoSuiteASB.h"
#include "selection/KelvoSuiteCSB.h"
#include "testpeer/HttpPeer.h"
#include "testsupport/Files.h"
#include "testsupport/PluginBosses.h"

using host::EventRecord;
using host::HostEvent;

namespace {

constexpr PluginID kPlugin = 0x197A00;
constexpr PluginID kTestPlugin = 0x7E2000;
// These numbers appear again as text in the boss table that RegisterPlugin loads, so a change here
// has to be made there too.
constexpr ClassID kScriptedSelectionBoss = 0x7E2001;
constexpr ImplementationID kScriptedCSBImpl = 0x7E2002;
constexpr ImplementationID kAnyFrameDataImpl = 0x7E2003;

// The multipart framing is written out by hand here instead of being taken from the code that
// builds requests, so any change in the bytes sent shows up as a difference.
const std::string kDelimiter = "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n";
const std::string kClosing = "----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n";

// A: one frame, its own story. B and C: one story threaded through both
// (B holds 30 characters). D: 80 characters. P: a picture.
const char kLayout[] =
    "{ \"stories\": {\n"
    "    \"s1\": \"Old text of A\\rsecond paragraph\",\n"
    "    \"s2\": \"The first thirty characters..|and then the rest in C.\",\n"
    "    \"s3\": "
    "\"0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij\" },\n"
    "  \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", \"story\": \"s1\" },\n"
    "              { \"name\": \"B\", \"kind\": \"text\", \"story\": \"s2\", \"capacity\": 30 },\n"
    "              { \"name\": \"C\", \"kind\": \"text\", \"story\": \"s2\" },\n"
    "              { \"name\": \"D\", \"kind\": \"text\", \"story\": \"s3\" },\n"
    "              { \"name\": \"P\", \"kind\": \"picture\" } ] }\n";

// The same texts as in kLayout, for comparing afterwards. In the second one the "|" is character
// 30, the last that fits in frame B; whatever follows it stands in C.
const std::wstring kS1 = L"Old text of A\rsecond paragraph";
const std::wstring kS2 = L"The first thirty characters..|and then the rest in C.";
const std::wstring kS3 =
    L"0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij";

std::string Utf8(const std::wstring& w) { return PMString(w).GetUtf8String(); }
// Equation files, the identity and the upload's file name are compared in the platform code page;
// alerts and server answers in UTF-8.
std::string Cp949(const std::wstring& w) { return PMString(w).GetPlatformString(); }

// The target a scripted concrete selection answers, whatever is selected.
UIDRef gScriptedFrame = UIDRef::gNull;
int32 gScriptedIndex = 0;

// The host creates this object from its class ID, so a test cannot hand it anything directly; the
// target and index pass through the two globals, which SelectScripted sets and TearDown resets.
class ScriptedCSB : public CPMUnknown<IKelvoSuite> {
 public:
  explicit ScriptedCSB(IPMUnknown* boss) : CPMUnknown<IKelvoSuite>(boss) {}
  bool16 GetTargetFrame(UIDRef& frame, int32& index) override {
    frame = gScriptedFrame;
    index = gScriptedIndex;
    return kTrue;
  }
};

// Frame data for objects that are not frames: claims text content, so that
// the conversion goes on to look for the story and does not find it.
class AnyFrameData : public CPMUnknown<IFrameData> {
 public:
  explicit AnyFrameData(IPMUnknown* boss) : CPMUnknown<IFrameData>(boss) {}
  bool16 IsTextFrame() const override { return kTrue; }
  bool16 IsGraphicFrame() const override { return kFalse; }
  bool16 HasContent() const override { return kTrue; }
  UID GetContentUID() const override { return GetTextContentUID(); }
  // Names the object itself as its own text content. The conversion gets past its check for a text
  // frame and fails later, on the way to the story.
  UID GetTextContentUID() const override { return host::BossUID(fBoss); }
};

// A registry key of this process's own for the machine identifier.
class MachineIDKey {
 public:
  MachineIDKey() {
    // The process number keeps test runs that go on at the same time out of each other's keys.
    fPath = L"Software\\Kelvo Transform Tests\\workflow-" + std::to_wstring(GetCurrentProcessId());
    RegCreateKeyExW(HKEY_CURRENT_USER, fPath.c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &fKey, nullptr);
  }
  ~MachineIDKey() {
    // The tree goes with all that was written below it, including the "settings" key that SetUp
    // points to. The shared parent key is deleted last, and that fails without harm while another
    // run still has a key under it.
    RegCloseKey(fKey);
    RegDeleteTreeW(HKEY_CURRENT_USER, fPath.c_str());
    RegDeleteKeyExW(HKEY_CURRENT_USER, L"Software\\Kelvo Transform Tests", KEY_WOW64_64KEY, 0);
  }
  // A REG_SZ value is stored with its terminating NUL and its size is given in bytes, hence (size
  // + 1) times the size of a unit.
  void Set(const std::wstring& id) {
    RegSetValueExW(fKey, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(id.c_str()),
                   static_cast<DWORD>((id.size() + 1) * sizeof(wchar_t)));
  }
  const std::wstring& Path() const { return fPath; }

 private:
  std::wstring fPath;
  HKEY fKey = nullptr;
};

// What one conversion left behind.
struct Outcome {
  std::vector<std::string> alerts;  // texts as shown, in order
  std::vector<HostEvent> progress;  // every progress event, in order
  std::vector<std::string> order;   // "alert" and "progress <phase> <title>" in order
  std::vector<testpeer::Request> requests;
  std::map<std::wstring, std::string> files;  // the Before folder: name -> bytes
  std::string held;                           // the reference audit

  // The requests' multipart bodies, split at the delimiters into parts
  // without their header lines.
  std::string Field(size_t request, const std::string& name) const {
    // Finds the field's header, skips the blank line after it and reads up to the next CR LF and
    // "--". For user_info followed by CR LF CR LF, "M::8" and a delimiter line, the result is
    // "M::8". A value must not itself contain CR LF and "--", as it would be cut there.
    const std::string& body = requests.at(request).body;
    const std::string header = "Content-Disposition: form-data; name=\"" + name + "\"";
    size_t at = body.find(header);
    // A missing field gives a text that no expected value equals, so the comparison fails and
    // names the field.
    if (at == std::string::npos) return "<no field " + name + ">";
    at = body.find("\r\n\r\n", at) + 4;
    size_t end = body.find("\r\n--", at);
    return body.substr(at, end - at);
  }
};

class Workflow : public ::testing::Test {
 protected:
  // The order matters: the session starts before the bosses are registered, the settings are
  // pointed at the test's key before SetMachineID reads them, and the document is opened last.
  void SetUp() override {
    EventRecord::Instance().Clear();
    host::OpenFileDialogAnswers::Clear();
    host::OpenFileDialogAnswers::SetAvailable(true);
    ASSERT_EQ(host::StartSession(), kSuccess);
    RegisterPlugin();

    // The sources are shared by the whole process, so the earlier ones are kept here and put back
    // in TearDown.
    fSavedSources = ActiveSettingsSources();
    // The current user's hive can be written without raised rights, and the machine's real
    // identifier is neither read nor changed.
    ActiveSettingsSources().machineIDHive = SettingsSources::kCurrentUser;
    ActiveSettingsSources().machineIDKey = fMachineKey.Path();
    // The user's own settings (its client identifier) in the test's key too.
    ActiveSettingsSources().settingsKey = fMachineKey.Path() + L"\\settings";
    SetMachineID(L"M");

    // CreateDirectoryW makes one level at a time, so the parent comes first.
    fBefore = fDocuments / L"Kelvo Transform";
    CreateDirectoryW(fBefore.c_str(), nullptr);
    // The path ends in a backslash because file names are put straight behind it, here and in
    // Files; where the folder itself is meant as a file name, the last character is taken off.
    fBefore += L"\\Before\\";
    CreateDirectoryW(fBefore.c_str(), nullptr);
    // An HML file of a few bytes, NUL and high bytes included, under a
    // Hangul name in a folder with a Hangul name.
    fHml = fDocuments / L"\uC218\uD559 \uC2DC\uD5D8.hml";  // 수학 시험.hml
    // The length 3 is given since a string made from the bare literal would end at its first byte,
    // the NUL. The three bytes show whether the upload sends the file's content untouched.
    fHmlBytes =
        std::string("<?xml version=\"1.0\"?><HWPML>") + std::string("\0\xFF\x01", 3) + "</HWPML>";
    testsupport::WriteFile(fHml, fHmlBytes);

    OpenFreshDocument();
  }

  void TearDown() override {
    testsupport::ExpectSessionEndsClean({kTestPlugin, kPlugin});
    // Put back while the test's registry key still exists; the key is removed later, when the
    // fixture's members are destroyed.
    ActiveSettingsSources() = fSavedSources;
    // A null value removes the variable, so the next test does not inherit a server that is gone.
    SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", nullptr);
    host::OpenFileDialogAnswers::Clear();
    host::StringTables::Instance().Clear();
    gScriptedFrame = UIDRef::gNull;
    gScriptedIndex = 0;
  }

  // Registers the plug-in's own three suite implementations, then a second table for the tests: a
  // selection boss that holds ScriptedCSB, and AnyFrameData added to the host's text columns and
  // stories, which makes those objects claim to be text frames.
  void RegisterPlugin() {
    ASSERT_TRUE(testsupport::RegisterPluginBosses(
        kPlugin, {ImplementationFactory<KelvoSuiteASB>::Entry(kKelvoSuiteASBImpl),
                  ImplementationFactory<KelvoSuiteLayoutCSB>::Entry(kKelvoSuiteLayoutCSBImpl),
                  ImplementationFactory<KelvoSuiteTextCSB>::Entry(kKelvoSuiteTextCSBImpl)}));
    std::string error;
    ASSERT_TRUE(host::LoadBossTable(kTestPlugin,
                                    "class 0x7E2001 0 kScriptedSelectionBoss\n"
                                    "impl  0x7E2001 0x197A00 0x7E2002\n"
                                    "impl  0x0B12 0x16CD 0x7E2003   # text columns\n"
                                    "impl  0x0B13 0x16CD 0x7E2003   # stories\n",
                                    error))
        << error;
    ASSERT_EQ(host::RegisterImplementation(
                  kTestPlugin, ImplementationFactory<ScriptedCSB>::Entry(kScriptedCSBImpl)),
              kSuccess);
    ASSERT_EQ(host::RegisterImplementation(
                  kTestPlugin, ImplementationFactory<AnyFrameData>::Entry(kAnyFrameDataImpl)),
              kSuccess);
  }

  // Undoes what a failure row may have done to the folder. If a file stands in its place, the file
  // is deleted and the folder made; if the folder is there, both calls fail and change nothing.
  // Then the files inside are deleted, so a row counts just its own.
  void EmptyBeforeFolder() {
    DeleteFileW(fBefore.substr(0, fBefore.size() - 1).c_str());  // a file put in its place
    CreateDirectoryW(fBefore.c_str(), nullptr);
    for (const auto& f : Files(fBefore)) DeleteFileW((fBefore + f.first).c_str());
  }

  void OpenFreshDocument() {
    // The earlier document is closed first; doc has to be null once its session has ended, or this
    // would close a document that no longer exists.
    if (doc) host::CloseDocument(doc);
    std::string error;
    doc = host::OpenDocumentText("layout.json", kLayout, error);
    ASSERT_TRUE(doc) << error;
  }

  // Writing the value is not enough: gGlobal has to be initialized again before a conversion uses
  // the new identifier.
  void SetMachineID(const std::wstring& id) {
    fMachineKey.Set(id);
    gGlobal.Initialize();
  }
  // Works through the environment variable, which likewise takes effect with the new Initialize.
  void UseServer(const std::string& url) {
    SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", PMString(url.c_str()).GetWString().c_str());
    gGlobal.Initialize();
  }

  UID Frame(const char* name) const { return doc->FindFrame(name); }
  // Goes from the frame to its story, so B and C, which share one, give the same text.
  std::wstring Story(const char* frame) const {
    return doc->StoryText(doc->StoryOfFrame(Frame(frame)));
  }

  void SelectFrames(std::vector<const char*> names) {
    std::vector<UID> items;
    for (const char* n : names) items.push_back(Frame(n));
    std::string error;
    ASSERT_TRUE(host::SelectFrames(doc, items, error)) << error;
  }
  void SelectText(const char* frame, TextIndex start, TextIndex end) {
    std::string error;
    ASSERT_TRUE(host::SelectText(doc, doc->StoryOfFrame(Frame(frame)), start, end, error)) << error;
  }
  // The scripted concrete selection alone, answering target and index.
  void SelectScripted(UIDRef target, int32 index) {
    // Frame A is what is selected, but the concrete boss answers with the target given here, which
    // may be any object of the document, and with an index that need not lie within the text.
    gScriptedFrame = target;
    gScriptedIndex = index;
    host::SelectionState selection;
    selection.kind = ISelectionManager::kLayout;
    selection.document = doc;
    selection.items = {Frame("A")};
    selection.concreteBosses = {kScriptedSelectionBoss};
    std::string error;
    ASSERT_TRUE(host::SetSelection(selection, error)) << error;
  }

  // Runs one conversion of the HML file against a peer answering the
  // upload with `answer` (UTF-8) and the notice with "ok".
  Outcome Convert(const std::string& answer, const PMString& before) {
    // The answer passed to the constructor serves whatever is not scripted. The one scripted
    // answer goes to the first request, the upload, and the notice that follows gets the "ok".
    std::unique_ptr<testpeer::HttpPeer> peer(new testpeer::HttpPeer(testpeer::Answer::Ok("ok")));
    peer->Script(testpeer::Answer::Ok(answer));
    UseServer(peer->Url());
    return RunWith(peer, before);
  }
  Outcome Convert(const std::string& answer) { return Convert(answer, Before()); }

  // Runs one conversion with whatever the peer was scripted to answer; a
  // peer gone by the end leaves the requests it took in fTakenRequests.
  Outcome RunWith(const std::unique_ptr<testpeer::HttpPeer>& peer, const PMString& before) {
    // Cleared right before the run, after the setup, so that the events read back below belong to
    // this conversion alone.
    EventRecord::Instance().Clear();
    if (!fCancel)
      host::OpenFileDialogAnswers::QueueFile(PMString(fHml));
    else
      host::OpenFileDialogAnswers::QueueCancel();
    RunConversion(before);

    Outcome out;
    for (const HostEvent& e : EventRecord::Instance().Events()) {
      if (e.Kind() == "alert") {
        out.alerts.push_back(e.GetString("text"));
        out.order.push_back("alert");
        // Checked for every alert of every scenario: a single OK button, which is the default, and
        // the same icon.
        EXPECT_EQ(e.Find("buttons")->ToJson(), "[\"OK\"]");
        EXPECT_EQ(e.GetInteger("default"), 1);
        EXPECT_EQ(e.GetInteger("icon"), 1);
      } else if (e.Kind() == "progress") {
        out.progress.push_back(e);
        // Gives entries such as "progress open " followed by the title, which lets a test compare
        // the order of bars and alerts as plain strings.
        out.order.push_back("progress " + e.GetString("phase") + " " + e.GetString("title"));
      }
    }
    // Requests rescued from a peer that went away come first, then those of a peer that is still
    // there. The list is not emptied here; a test that fills it clears it before each run.
    out.requests = fTakenRequests;
    if (peer)
      for (size_t i = 0; i < peer->RequestCount(); ++i) out.requests.push_back(peer->RequestAt(i));
    out.files = Files(fBefore);
    // Taken after the conversion has returned, when no interface should be held any more; an empty
    // text means that none is.
    out.held = host::DescribeHeldReferences();
    return out;
  }

  PMString Before() const {
    PMString before(fBefore);
    before.SetTranslatable(kFalse);
    return before;
  }

  // Reads the files right inside the folder and leaves subfolders out. The folder's path must end
  // in a backslash, as each name is put directly behind it.
  static std::map<std::wstring, std::string> Files(const std::wstring& folder) {
    std::map<std::wstring, std::string> files;
    for (const std::wstring& name : testsupport::List(folder))
      if (!testsupport::IsFolder(folder + name)) files[name] = testsupport::ReadFile(folder + name);
    return files;
  }

  // The conversion request as it must go out for this HML file and identity.
  std::string UploadBody(const std::string& identity) const {
    // The identity comes first, then the file, whose filename is the full path in the platform
    // code page and whose bytes stand unencoded between the header and the delimiter.
    return kDelimiter + "Content-Disposition: form-data; name=\"user_info\"\r\n\r\n" + identity +
           "\r\n" + kDelimiter +
           "Content-Disposition: form-data; name=\"fileUpload\"; filename=\"" + Cp949(fHml) +
           "\"\r\n\r\n" + fHmlBytes + "\r\n" + kClosing;
  }
  static std::string NoticeBody(const std::string& identity, const std::string& endMessage) {
    return kDelimiter + "Content-Disposition: form-data; name=\"user_info\"\r\n\r\n" + identity +
           "\r\n" + kDelimiter + "Content-Disposition: form-data; name=\"end_message\"\r\n\r\n" +
           endMessage + "\r\n" + kClosing;
  }

  // Owned by the host, not by the fixture: OpenFreshDocument closes the one before, and a test
  // that ends the session sets this to null.
  host::Document* doc = nullptr;
  testsupport::TempFolder fDocuments;
  std::wstring fBefore;
  std::wstring fHml;
  std::string fHmlBytes;
  bool fCancel = false;
  std::vector<testpeer::Request> fTakenRequests;

 private:
  // A member, so it is made before SetUp and removed after TearDown: the key exists for as long as
  // the settings sources point at it.
  MachineIDKey fMachineKey;
  SettingsSources fSavedSources;
};

const std::string kSelectFrame = PMString(kKelvoSelectFrameMessage, -1).GetUtf8String();
const std::string kNotTextFrame = PMString(kKelvoNotTextFrameMessage, -1).GetUtf8String();

TEST_F(Workflow, CancelledFileChoiceEndsBeforeTheSelectionIsLookedAt) {
  fCancel = true;
  // A selection that would give an alert if it were looked at.
  host::SelectNothing();
  // This answer is scripted but must never be fetched, which the empty list of requests confirms.
  Outcome out = Convert("never asked for");
  EXPECT_TRUE(out.alerts.empty());
  EXPECT_TRUE(out.progress.empty());
  EXPECT_TRUE(out.requests.empty());
  // The dialog did appear, so it was the cancel that ended the run and not something before it.
  EXPECT_EQ(EventRecord::Instance().OfKind("dialog").size(), 1u);
}

// --- the failure table, row by row -----------------------------------------

// An answer with one equation, so that a row shows whether files were written.
const std::wstring kOneEquation = L"20261218/7\r\nText $1x^2$1 and more\r";

struct FailureRow {
  const char* name;
  // Called once the row's fresh document and empty folder are ready, so it may also damage the
  // folder or set fCancel for this row.
  std::function<void()> select;
  std::wstring answer;  // the upload's answer, sent as UTF-8
  enum Server { kServes, kUnreachable, kNoticeFails, kNotFoundPage, kServerError } server;
  std::vector<std::string> alerts;  // "<answer>": the answer text itself
  size_t requests;
  size_t files;       // ".tex" files in the Before folder
  bool storyChanged;  // the story of frame A
};

// The rows show how far a conversion gets. Trouble with the choice or the selection ends it before
// any request; a bad answer ends it after one request, with no file written. Equation files are
// written before the text goes in: if one cannot be created the story stays unchanged, and if the
// insertion fails the file is already there. The notice, the second request, is sent just after a
// successful insertion.
TEST_F(Workflow, FailureTableRowByRow) {
  const std::string k404Page =
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head><title>404 Not "
      "Found</title></head>"
      "<body><h1>Not Found</h1></body></html>\n";
  const FailureRow rows[] = {
      {"file choice cancelled",
       [this] {
         // The selection is a good one, so the cancel alone is what stops this row.
         fCancel = true;
         SelectFrames({"A"});
       },
       kOneEquation,
       FailureRow::kServes,
       {},
       0,
       0,
       false},
      {"nothing selected",
       [] { host::SelectNothing(); },
       kOneEquation,
       FailureRow::kServes,
       {kSelectFrame},
       0,
       0,
       false},
      {"an empty layout selection",
       [this] { SelectFrames({}); },
       kOneEquation,
       FailureRow::kServes,
       {kSelectFrame},
       0,
       0,
       false},
      {"two frames selected",
       [this] {
         // One of the two is a picture, yet the alert asks for a single frame: the number of
         // frames is judged before their kind.
         SelectFrames({"A", "P"});
       },
       kOneEquation,
       FailureRow::kServes,
       {kSelectFrame},
       0,
       0,
       false},
      {"text selected across two threaded frames",
       [this] { SelectText("B", 20, 40); },
       kOneEquation,
       FailureRow::kServes,
       {kSelectFrame},
       0,
       0,
       false},
      {"a picture frame",
       [this] { SelectFrames({"P"}); },
       kOneEquation,
       FailureRow::kServes,
       {kNotTextFrame},
       0,
       0,
       false},
      {"an object without frame data",
       [this] { SelectScripted(UIDRef(doc, doc->GetRootUID()), -1); },
       kOneEquation,
       FailureRow::kServes,
       {},
       0,
       0,
       false},
      {"upload fails",
       [this] { SelectFrames({"A"}); },
       kOneEquation,
       FailureRow::kUnreachable,
       {kConnectionFailedKey},
       0,
       0,
       false},
      {"answer is a 404 page",
       [this] { SelectFrames({"A"}); },
       PMString(k404Page.c_str()).GetWString(),
       FailureRow::kNotFoundPage,
       {"<answer>"},
       1,
       0,
       false},
      {"answer is an error",
       [this] { SelectFrames({"A"}); },
       L"error[the document has no body]",
       FailureRow::kServes,
       {"<answer>"},
       1,
       0,
       false},
      {"error[ inside a good answer",
       [this] { SelectFrames({"A"}); },
       L"20261218/7\r\nText $1x^2$1 quoting error[ in the body\r",
       FailureRow::kServes,
       {"<answer>"},
       1,
       0,
       false},
      {"answer with HTTP 500",
       [this] { SelectFrames({"A"}); },
       L"<html><body>Error code: 501</body></html>",
       FailureRow::kServerError,
       {kServerErrorKey},
       1,
       0,
       false},
      {"404 with an empty body",
       [this] { SelectFrames({"A"}); },
       L"",
       FailureRow::kNotFoundPage,
       {kServerErrorKey},
       1,
       0,
       false},
      {"empty answer, layout selection: nothing goes",
       [this] { SelectFrames({"A"}); },
       L"",
       FailureRow::kServes,
       {kEmptyAnswerKey},
       1,
       0,
       false},
      {"the Before folder taken away is made again",
       [this] {
         SelectFrames({"A"});
         // The folder was emptied just before, and RemoveDirectoryW removes empty folders only.
         RemoveDirectoryW(fBefore.c_str());
       },
       kOneEquation,
       FailureRow::kServes,
       {kCompleteConversionKey},
       2,
       1,
       true},
      {"an equation file cannot be created: a file where Before was",
       [this] {
         SelectFrames({"A"});
         RemoveDirectoryW(fBefore.c_str());
         // Without its last backslash the path names a file called Before. While that file exists,
         // neither the folder nor anything inside it can be created.
         testsupport::WriteFile(fBefore.substr(0, fBefore.size() - 1), "in the way");
       },
       kOneEquation,
       FailureRow::kServes,
       {kEquationFilesFailedKey},
       1,
       0,
       false},
      {"story cannot be reached: no hierarchy",
       [this] { SelectScripted(UIDRef(doc, doc->StoryOfFrame(Frame("A"))), -1); },
       kOneEquation,
       FailureRow::kServes,
       {},
       1,
       1,
       false},
      {"story cannot be reached: a hierarchy without children",
       [this] { SelectScripted(UIDRef(doc, doc->ColumnOfFrame(Frame("A"))), -1); },
       kOneEquation,
       FailureRow::kServes,
       {},
       1,
       1,
       false},
      {"insertion command cannot be built",
       [this] { SelectScripted(UIDRef(doc, Frame("A")), 10000); },
       kOneEquation,
       FailureRow::kServes,
       {kInsertFailedKey},
       1,
       1,
       false},
      {"completion notice fails",
       [this] { SelectFrames({"A"}); },
       kOneEquation,
       FailureRow::kNoticeFails,
       {kCompleteConversionKey, kConnectionFailedKey},
       1,
       1,
       true},
      {"everything works",
       [this] { SelectFrames({"A"}); },
       kOneEquation,
       FailureRow::kServes,
       {kCompleteConversionKey},
       2,
       1,
       true},
  };
  // Each row starts from a new document and an empty folder, since the rows before it change both.
  // The row whose insertion command cannot be built uses index 10000, far beyond the 30 characters
  // of A's story.
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    OpenFreshDocument();
    EmptyBeforeFolder();
    fCancel = false;
    row.select();

    // Made for every row, also the unreachable one; there the address used is another's, so this
    // peer counts no requests.
    std::unique_ptr<testpeer::HttpPeer> peer(new testpeer::HttpPeer(testpeer::Answer::Ok("ok")));
    if (row.server == FailureRow::kUnreachable) {
      // A peer is made just to obtain an address and then destroyed. Nothing listens on its port
      // any more, so the connection fails on this machine without waiting for a remote one.
      std::string url;
      {
        testpeer::HttpPeer gone;  // its port is closed once it is gone
        url = gone.Url();
      }
      UseServer(url);
    } else {
      if (row.server == FailureRow::kNotFoundPage)
        peer->Script(testpeer::Answer::Status(404, "Not Found", Utf8(row.answer)));
      else if (row.server == FailureRow::kServerError)
        peer->Script(testpeer::Answer::Status(500, "Internal Server Error", Utf8(row.answer)));
      else
        peer->Script(testpeer::Answer::Ok(Utf8(row.answer)));
      UseServer(peer->Url());
    }
    // The server goes away while the user reads the completion message.
    fTakenRequests.clear();
    // The listener runs while the completion alert is being recorded, in the middle of
    // RunConversion and before the notice is sent. The requests have to be copied before the reset
    // because they go away with the peer; the test for a null peer keeps later events from
    // touching it.
    int32 listener = EventRecord::Instance().AddListener([&](const HostEvent& e) {
      if (row.server != FailureRow::kNoticeFails || !peer || e.Kind() != "alert" ||
          e.GetString("text") != kCompleteConversionKey)
        return;
      for (size_t i = 0; i < peer->RequestCount(); ++i)
        fTakenRequests.push_back(peer->RequestAt(i));
      peer.reset();
    });
    // RunWith takes the pointer by reference and so sees that the listener has emptied it; it then
    // counts just the requests that were copied.
    Outcome out = RunWith(peer, Before());
    // Removed before the next round, as the lambda refers to this row's local peer.
    EventRecord::Instance().RemoveListener(listener);

    std::vector<std::string> alerts = row.alerts;
    for (std::string& a : alerts)
      if (a == "<answer>") a = Utf8(row.answer);
    EXPECT_EQ(out.alerts, alerts);
    EXPECT_EQ(out.requests.size(), row.requests);
    EXPECT_EQ(out.files.size(), row.files);
    EXPECT_EQ(Story("A") != kS1, row.storyChanged) << PMString(Story("A")).GetUtf8String();
    // The other stories must be untouched in every row, whether it succeeds or fails.
    EXPECT_EQ(Story("B"), kS2);
    EXPECT_EQ(Story("D"), kS3);
    // The connection bar, when it opened, is closed again.
    size_t opened = 0, closed = 0;
    for (const HostEvent& e : out.progress) {
      // The comparisons add 0 or 1 each, so the two sums count openings and closings.
      opened += e.GetString("phase") == "open";
      closed += e.GetString("phase") == "close";
    }
    EXPECT_EQ(opened, closed);
    // A bar appears exactly when an upload was tried. The unreachable server needs its own term,
    // because its upload was tried although no request arrived.
    const bool uploaded = row.requests > 0 || row.server == FailureRow::kUnreachable;
    EXPECT_EQ(!out.progress.empty(), uploaded);
    EXPECT_EQ(out.held, "");
  }
}

// --- where the text goes, and what the notice says --------------------------

struct InsertionRow {
  const char* name;
  std::function<void()> select;
  std::wstring answer;
  // May be another frame than the selected one: where B is selected the story is read through C,
  // which shows that the whole threaded story was replaced.
  const char* frame;       // whose story is checked
  std::wstring story;      // what it holds afterwards
  std::string endMessage;  // as the notice sends it
};

// A selected frame has its story replaced, while a caret or range takes the answer in at its start
// and keeps all text. The whole answer goes in, status line included. The notice joins the
// identity and the status fields with "/", leaves empty fields out and keeps the CR on the last
// one: "abc/def//20190131" becomes "M::8/abc/def/20190131" and the CR.
TEST_F(Workflow, TextGoesWhereTheSelectionSaysAndTheNoticeCarriesTheStatusFields) {
  const std::wstring answer = L"20261218/7\r\n\uC5F0\uC2B5 \uBB38\uC81C\rline two";  // 연습 문제
  const InsertionRow rows[] = {
      {"layout selection of one frame", [this] { SelectFrames({"A"}); }, answer, "A", answer,
       "M::8/20261218/7\r"},
      {"layout selection of a threaded frame: the whole story", [this] { SelectFrames({"B"}); },
       answer, "C", answer, "M::8/20261218/7\r"},
      {"caret at 57", [this] { SelectText("D", 57, 57); }, answer, "D",
       kS3.substr(0, 57) + answer + kS3.substr(57), "M::8/20261218/7\r"},
      {"highlighted range: at its start, the range kept", [this] { SelectText("D", 10, 20); },
       answer, "D", kS3.substr(0, 10) + answer + kS3.substr(10), "M::8/20261218/7\r"},
      {"caret in the second of two threaded frames", [this] { SelectText("C", 35, 35); }, answer,
       "B", kS2.substr(0, 35) + answer + kS2.substr(35), "M::8/20261218/7\r"},
      {"caret at the end of the story", [this] { SelectText("D", 80, 80); }, answer, "D",
       kS3 + answer, "M::8/20261218/7\r"},
      {"status line abc/def//20190131", [this] { SelectFrames({"A"}); },
       L"abc/def//20190131\r\nbody\r", "A", L"abc/def//20190131\r\nbody\r",
       "M::8/abc/def/20190131\r"},
      {"status line without a line end", [this] { SelectFrames({"A"}); }, L"a//b", "A", L"a//b",
       "M::8/a/b"},
  };
  for (const InsertionRow& row : rows) {
    SCOPED_TRACE(row.name);
    OpenFreshDocument();
    row.select();
    Outcome out = Convert(Utf8(row.answer));
    EXPECT_EQ(out.alerts, std::vector<std::string>{kCompleteConversionKey});
    EXPECT_EQ(Story(row.frame), row.story);
    // The other stories are left alone.
    const std::pair<const char*, std::wstring> original[] = {{"A", kS1}, {"B", kS2}, {"D", kS3}};
    // The checked story is skipped by comparing stories, not names, so that B is not expected to
    // be unchanged when the row looks at C.
    for (const auto& o : original)
      if (doc->StoryOfFrame(Frame(o.first)) != doc->StoryOfFrame(Frame(row.frame))) {
        EXPECT_EQ(Story(o.first), o.second);
      }
    // These answers hold no equation, so no file may appear.
    EXPECT_TRUE(out.files.empty());
    ASSERT_EQ(out.requests.size(), 2u);
    EXPECT_EQ(out.requests[0].target, "/cgi-bin/hml2indesign.cgi");
    // "M" is the machine identifier set in SetUp, and "::8" is what the conversion adds to it.
    EXPECT_EQ(out.requests[0].body, UploadBody("M::8"));
    EXPECT_EQ(out.requests[1].target, "/cgi-bin/terminate.cgi");
    EXPECT_EQ(out.requests[1].body, NoticeBody("M::8", row.endMessage));
    EXPECT_EQ(out.held, "");
  }
}

TEST_F(Workflow, ConnectionBarRunsFromOneToThreeAndClosesBeforeTheCompletionMessage) {
  SelectFrames({"A"});
  Outcome out = Convert("s/1\r\n$1x$1.");
  std::vector<std::string> connection;
  // The first bar to open is the connection's. Its number picks out its own events, as those of
  // the extraction bar lie between them.
  int64 bar = out.progress.at(0).GetInteger("bar");
  for (const HostEvent& e : out.progress)
    if (e.GetInteger("bar") == bar)
      connection.push_back(e.GetString("phase") + " " + std::to_string(e.GetInteger("value")));
  // Three steps after opening, and the close still reports 3, so the bar was full when it went.
  EXPECT_EQ(connection, (std::vector<std::string>{"open 0", "task 0", "position 1", "position 2",
                                                  "position 3", "close 3"}));
  EXPECT_EQ(out.progress[0].GetString("title"), kConnectionTitleKey);
  EXPECT_EQ(out.progress[0].GetInteger("min"), 0);
  EXPECT_EQ(out.progress[0].GetInteger("max"), 3);
  EXPECT_EQ(out.progress[1].GetString("text"), kConnectionKey);

  // The extraction bar opens and closes inside the connection bar's
  // second step; the completion message comes once both are gone.
  const std::string title = std::string(" ") + kInsertBuildTitleKey;
  const std::vector<std::string>& order = out.order;
  // The index of the first such entry, or order.size() when there is none.
  auto at = [&](const std::string& what) {
    return std::find(order.begin(), order.end(), what) - order.begin();
  };
  EXPECT_LT(at("progress open" + title), at("progress close" + title));
  // The one alert is the last entry of all, so both bars were closed before it.
  EXPECT_EQ(order.back(), "alert");
  EXPECT_EQ(std::count(order.begin(), order.end(), "alert"), 1);
  size_t connectionPositions = 0;
  // Looks for the connection bar's second position event and requires it to come before the
  // extraction bar opens.
  for (size_t i = 0; i < order.size() && connectionPositions < 2; ++i)
    if (order[i] == std::string("progress position ") + kConnectionTitleKey) {
      ++connectionPositions;
      if (connectionPositions == 2) {
        EXPECT_LT(i, static_cast<size_t>(at("progress open" + title)));
      }
    }
}

// Names of the placeholders in text, in text order.
std::vector<std::wstring> Placeholders(const std::wstring& text) {
  std::vector<std::wstring> names;
  // Collects what stands between each "<<" and the next ">>": "a<<x>>b" gives "x". A "<<" that is
  // never closed ends the search.
  for (size_t at = text.find(L"<<"); at != std::wstring::npos; at = text.find(L"<<", at + 2)) {
    size_t end = text.find(L">>", at);
    if (end == std::wstring::npos) break;
    names.push_back(text.substr(at + 2, end - at - 2));
  }
  return names;
}

bool EndsWith(const std::wstring& s, const std::wstring& tail) {
  // The length is tested first, since the subtraction would wrap round for a text shorter than the
  // tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(Workflow, ThreeEquationsGiveThreeTexFilesAndThreeEpsPlaceholders) {
  SelectFrames({"A"});
  // The three bodies cover plain ASCII, a Hangul syllable, which becomes two bytes in the file,
  // and a CR LF inside the formula, which has to stay there.
  Outcome out = Convert(Utf8(L"st/1\r\nA $1a$1 B $1\uD55C^2$1 C $1\\frac{1}{2}\r\n+1$1 D\r"));
  ASSERT_EQ(out.alerts, std::vector<std::string>{kCompleteConversionKey});

  const std::wstring story = Story("A");
  const std::vector<std::wstring> names = Placeholders(story);
  // An ASSERT, because names[0] to names[2] are read below.
  ASSERT_EQ(names.size(), 3u) << PMString(story).GetUtf8String();
  const std::string sources[] = {"$a$\r\n", "$" + Cp949(L"\uD55C") + "^2$\r\n",
                                 "$\\frac{1}{2}\r\n+1$\r\n"};
  std::wstring expected =
      L"st/1\r\nA <<" + names[0] + L">> B <<" + names[1] + L">> C <<" + names[2] + L">> D\r";
  EXPECT_EQ(story, expected);
  ASSERT_EQ(out.files.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const std::wstring n = std::to_wstring(k + 1);
    EXPECT_TRUE(EndsWith(names[k], L"_" + n + L".eps")) << PMString(names[k]).GetUtf8String();
    EXPECT_EQ(names[k].compare(0, 4, L"eqn-"), 0);
    // The file bears the placeholder's base name with ".tex".
    const std::wstring file = names[k].substr(0, names[k].size() - 4) + L".tex";
    ASSERT_TRUE(out.files.count(file)) << PMString(file).GetUtf8String();
    EXPECT_EQ(out.files.at(file), sources[k]) << k;
  }
  EXPECT_EQ(out.requests.size(), 2u);
}

// With an empty folder path the file name stands alone, so Windows creates the file in the
// process's current folder. The test moves into a temporary one to keep those files together.
TEST_F(Workflow, EmptyBeforeFolderGivesBareFileNamesInTheCurrentFolder) {
  testsupport::TempFolder current;
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  // Has to succeed before the conversion runs; otherwise the files would land wherever the tests
  // were started.
  ASSERT_TRUE(SetCurrentDirectoryW(current.Path().c_str()));
  SelectFrames({"A"});
  PMString none;
  none.SetTranslatable(kFalse);
  Outcome out = Convert("s/1\r\n$1a$1 and $1b$1\r", none);
  // Restored before the checks, as a failing ASSERT would leave the function early, and before the
  // temporary folder goes: Windows does not remove a folder that is a process's current one.
  SetCurrentDirectoryW(saved);

  EXPECT_EQ(out.alerts, std::vector<std::string>{kCompleteConversionKey});
  EXPECT_TRUE(out.files.empty()) << "nothing in the Before folder";
  std::map<std::wstring, std::string> written = Files(current.Path() + L"\\");
  ASSERT_EQ(written.size(), 2u);
  std::vector<std::wstring> names = Placeholders(Story("A"));
  ASSERT_EQ(names.size(), 2u);
  // A name missing from the map gives an empty string here, so the comparison fails instead of
  // throwing.
  EXPECT_EQ(written[names[0].substr(0, names[0].size() - 4) + L".tex"], "$a$\r\n");
  EXPECT_EQ(written[names[1].substr(0, names[1].size() - 4) + L".tex"], "$b$\r\n");
}

// The file choice needs no session and still shows its dialog. After it the conversion stops
// without an alert, a request or a file.
TEST_F(Workflow, WithoutASessionNothingFollowsTheFileChoice) {
  SelectFrames({"A"});
  host::EndSession();
  // The document went with the session, so the pointer must not be used again.
  doc = nullptr;
  Outcome out = Convert(Utf8(kOneEquation));
  EXPECT_EQ(EventRecord::Instance().OfKind("dialog").size(), 1u);
  EXPECT_TRUE(out.alerts.empty());
  EXPECT_TRUE(out.progress.empty());
  EXPECT_TRUE(out.requests.empty());
  EXPECT_TRUE(out.files.empty());
  // TearDown expects a running session, as SetUp leaves one, so a new one is started.
  ASSERT_EQ(host::StartSession(), kSuccess);
}

TEST_F(Workflow, SelectionManagerWithoutTheSuiteAsksForAFrame) {
  // Takes the plug-in's suite away from the selection. Although one text frame is selected, the
  // conversion then has nobody to ask for it and gives the same alert as for an empty selection.
  host::ForgetPlugin(kPlugin);
  SelectFrames({"A"});
  Outcome out = Convert(Utf8(kOneEquation));
  EXPECT_EQ(out.alerts, std::vector<std::string>{kSelectFrame});
  EXPECT_TRUE(out.progress.empty());
  EXPECT_TRUE(out.requests.empty());
  EXPECT_EQ(Story("A"), kS1);
}

// --- the client identity ------------------------------------------------------

struct IdentityCase {
  const char* name;
  std::wstring machineID;
  bool sent;
};

// The limit counts bytes in the platform code page, with the 3 of "::8" included, which leaves 252
// for the machine identifier. 126 Hangul characters make 252 + 3 = 255 and go out; one more makes
// 257 and is refused. A "g" before the 126 makes 256, also refused. The identity is never
// shortened to fit.
TEST_F(Workflow, IdentityOfUpTo255BytesGoesOutWholeInBothRequestsALongerOneIsRefused) {
  const std::wstring hangul126(126, L'\uD55C');  // 252 bytes in CP949
  const IdentityCase cases[] = {
      {"a machine GUID", L"5d1f0e3a-7c2b-4e8f-9a61-0b2c3d4e5f60", true},
      {"no machine identifier", L"", true},
      {"255 bytes of ASCII", std::wstring(252, L'g'), true},
      {"256 bytes of ASCII", std::wstring(253, L'g'), false},
      {"255 bytes of Hangul", hangul126, true},
      {"257 bytes of Hangul", hangul126 + L"\uD55C", false},
      // Cut at 255 bytes, this would end in half a Hangul character.
      {"256 bytes, Hangul across the limit", L"g" + hangul126, false},
      {"the most the registry read gives", std::wstring(259, L'g'), false},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFreshDocument();
    EmptyBeforeFolder();
    SetMachineID(c.machineID);
    SelectFrames({"A"});
    Outcome out = Convert(Utf8(kOneEquation));
    // Without a machine identifier, the user's own one made for it.
    const std::wstring machine =
        c.machineID.empty() ? UserClientId(ActiveSettingsSources().settingsKey) : c.machineID;
    EXPECT_FALSE(machine.empty());
    const std::string identity = Cp949(machine) + "::8";
    if (c.sent) {
      EXPECT_EQ(out.alerts, std::vector<std::string>{kCompleteConversionKey});
      ASSERT_EQ(out.requests.size(), 2u);
      EXPECT_EQ(out.requests[0].body, UploadBody(identity));
      EXPECT_EQ(out.Field(1, "user_info"), identity);
      EXPECT_EQ(out.Field(1, "end_message"), identity + "/20261218/7\r");
    } else {
      // Refused before anything begins: no request, no bar, no file, and the story is as it was.
      EXPECT_EQ(out.alerts, std::vector<std::string>{kIdentityTooLongKey});
      EXPECT_TRUE(out.requests.empty());
      EXPECT_TRUE(out.progress.empty());
      EXPECT_TRUE(out.files.empty());
      EXPECT_EQ(Story("A"), kS1);
    }
    EXPECT_EQ(out.held, "");
  }
}

// A machine without MachineGuid sends the identifier made for its user,
// the same in both requests of both conversions, across a new start of
// the settings as well: not "::8", which every such machine would share.
TEST_F(Workflow, WithoutAMachineIdentifierTwoConversionsSendTheSameOwnIdentity) {
  std::vector<std::string> sent;
  // Two rounds, each initializing the settings again. An identifier made anew each time, or not
  // stored, would differ in the second one.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    OpenFreshDocument();
    EmptyBeforeFolder();
    SetMachineID(L"");  // initializes the settings again
    SelectFrames({"A"});
    Outcome out = Convert(Utf8(kOneEquation));
    EXPECT_EQ(out.alerts, std::vector<std::string>{kCompleteConversionKey});
    ASSERT_EQ(out.requests.size(), 2u);
    sent.push_back(out.Field(0, "user_info"));
    sent.push_back(out.Field(1, "user_info"));
    // rfind with position 0 looks at the very beginning only, so a result of 0 means that the end
    // message starts with the identity and the status fields.
    EXPECT_EQ(out.Field(1, "end_message").rfind(sent.back() + "/20261218/7", 0), 0u);
  }
  const std::string stored = Cp949(UserClientId(ActiveSettingsSources().settingsKey));
  // A GUID written without braces has 32 digits and 4 hyphens, 36 characters in all.
  ASSERT_EQ(stored.size(), 36u) << stored;
  // Two rounds of two requests each give four identities, all of them equal to the stored one with
  // "::8" behind it.
  EXPECT_EQ(sent, std::vector<std::string>(4, stored + "::8"));
}

TEST_F(Workflow, RefusedIdentityIsExplainedInTheUsersLanguage) {
  std::string error;
  auto& tables = host::StringTables::Instance();
  ASSERT_TRUE(
      tables.LoadFile("ko_KR", PMString(testsupport::ResourcePath("strings.ko_KR.txt")), &error))
      << error;
  // From here on the host looks its texts up in Korean, so the alert shows the table's text
  // instead of the bare key that the other tests see.
  ASSERT_TRUE(host::HostSettings::Instance().SetLocale("ko_KR"));
  SetMachineID(std::wstring(300, L'g'));
  SelectFrames({"A"});
  Outcome out = Convert(Utf8(kOneEquation));
  // Reset right after the run, before an ASSERT that could leave the function, so that later tests
  // do not run in Korean. The string table itself is cleared in TearDown.
  host::HostSettings::Instance().Reset();
  PMString text;
  ASSERT_TRUE(tables.Lookup("ko_KR", PMString(kIdentityTooLongKey), text));
  EXPECT_EQ(out.alerts, std::vector<std::string>{text.GetUtf8String()});
  // The text names the limit as a number, so it has to be changed together with the limit.
  EXPECT_TRUE(text.Contains(PMString("255")));
}

}  // namespace
