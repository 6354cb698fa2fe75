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

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conversion/ConversionWorkflow.h"
#include "host/tests/TempFolder.h"
#include "plugin/KelvoID.h"
#include "plugin/KelvoMessages.h"
#include "plugin/iGlobal.h"
#include "runtime/Dialogs.h"
#include "runtime/DocumentRuntime.h"
#include "runtime/Events.h"
#include "runtime/ObjectRuntime.h"
#include "runtime/StringTables.h"
#include "selection/KelvoSuiteASB.h"
#include "selection/KelvoSuiteCSB.h"
#include "testpeer/HttpPeer.h"

using host::EventRecord;
using host::HostEvent;

namespace {

constexpr PluginID kPlugin = 0x197A00;
constexpr PluginID kTestPlugin = 0x7E2000;
constexpr ClassID kScriptedSelectionBoss = 0x7E2001;
constexpr ImplementationID kScriptedCSBImpl = 0x7E2002;
constexpr ImplementationID kAnyFrameDataImpl = 0x7E2003;

const std::string kDelimiter = "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n";
const std::string kClosing = "----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n";

// A: one frame, its own story. B and C: one story threaded through both
// (B holds 30 characters). D: 80 characters. P: a picture.
const char kLayout[] =
    "{ \"stories\": {\n"
    "    \"s1\": \"Old text of A\\rsecond paragraph\",\n"
    "    \"s2\": \"The first thirty characters..|and then the rest in C.\",\n"
    "    \"s3\": \"0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij\" },\n"
    "  \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", \"story\": \"s1\" },\n"
    "              { \"name\": \"B\", \"kind\": \"text\", \"story\": \"s2\", \"capacity\": 30 },\n"
    "              { \"name\": \"C\", \"kind\": \"text\", \"story\": \"s2\" },\n"
    "              { \"name\": \"D\", \"kind\": \"text\", \"story\": \"s3\" },\n"
    "              { \"name\": \"P\", \"kind\": \"picture\" } ] }\n";

const std::wstring kS1 = L"Old text of A\rsecond paragraph";
const std::wstring kS2 = L"The first thirty characters..|and then the rest in C.";
const std::wstring kS3 = L"0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij";

std::string ReadTextFile(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

std::string Utf8(const std::wstring& w) { return PMString(w).GetUtf8String(); }
std::string Cp949(const std::wstring& w) { return PMString(w).GetPlatformString(); }

// The target a scripted concrete selection answers, whatever is selected.
UIDRef gScriptedFrame = UIDRef::gNull;
int32 gScriptedIndex = 0;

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
    UID GetTextContentUID() const override { return host::BossUID(fBoss); }
};

// A registry key of this process's own for the machine identifier.
class MachineIDKey {
public:
    MachineIDKey() {
        fPath = L"Software\\Kelvo Transform Tests\\workflow-" + std::to_wstring(GetCurrentProcessId());
        RegCreateKeyExW(HKEY_CURRENT_USER, fPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &fKey,
                        nullptr);
    }
    ~MachineIDKey() {
        RegCloseKey(fKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, fPath.c_str());
        RegDeleteKeyExW(HKEY_CURRENT_USER, L"Software\\Kelvo Transform Tests", KEY_WOW64_64KEY, 0);
    }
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
    std::vector<std::string> alerts;        // texts as shown, in order
    std::vector<HostEvent> progress;        // every progress event, in order
    std::vector<std::string> order;         // "alert" and "progress <phase> <title>" in order
    std::vector<testpeer::Request> requests;
    std::map<std::wstring, std::string> files;  // the Before folder: name -> bytes
    std::string held;                       // the reference audit

    // The requests' multipart bodies, split at the delimiters into parts
    // without their header lines.
    std::string Field(size_t request, const std::string& name) const {
        const std::string& body = requests.at(request).body;
        const std::string header = "Content-Disposition: form-data; name=\"" + name + "\"";
        size_t at = body.find(header);
        if (at == std::string::npos) return "<no field " + name + ">";
        at = body.find("\r\n\r\n", at) + 4;
        size_t end = body.find("\r\n--", at);
        return body.substr(at, end - at);
    }
};

class Workflow : public ::testing::Test {
protected:
    void SetUp() override {
        EventRecord::Instance().Clear();
        host::OpenFileDialogAnswers::Clear();
        host::OpenFileDialogAnswers::SetAvailable(true);
        ASSERT_EQ(host::StartSession(), kSuccess);
        RegisterPlugin();

        fSavedSources = ActiveSettingsSources();
        ActiveSettingsSources().machineIDHive = SettingsSources::kCurrentUser;
        ActiveSettingsSources().machineIDKey = fMachineKey.Path();
        SetMachineID(L"M");

        fBefore = fDocuments / L"Kelvo Transform";
        CreateDirectoryW(fBefore.c_str(), nullptr);
        fBefore += L"\\Before\\";
        CreateDirectoryW(fBefore.c_str(), nullptr);
        // An HML file of a few bytes, NUL and high bytes included, under a
        // Hangul name in a folder with a Hangul name.
        fHml = fDocuments / L"\uC218\uD559 \uC2DC\uD5D8.hml";  // 수학 시험.hml
        fHmlBytes = std::string("<?xml version=\"1.0\"?><HWPML>") + std::string("\0\xFF\x01", 3) + "</HWPML>";
        HANDLE f = CreateFileW(fHml.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(f, fHmlBytes.data(), static_cast<DWORD>(fHmlBytes.size()), &written, nullptr);
        CloseHandle(f);

        OpenFreshDocument();
    }

    void TearDown() override {
        EXPECT_EQ(host::DescribeHeldReferences(), "");
        host::ForgetPlugin(kTestPlugin);
        host::ForgetPlugin(kPlugin);
        host::EndSession();
        EXPECT_EQ(host::LiveBossCount(), 0);
        ActiveSettingsSources() = fSavedSources;
        SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", nullptr);
        host::OpenFileDialogAnswers::Clear();
        host::StringTables::Instance().Clear();
        gScriptedFrame = UIDRef::gNull;
        gScriptedIndex = 0;
    }

    void RegisterPlugin() {
        std::string error;
        ASSERT_TRUE(host::LoadBossTable(kPlugin, ReadTextFile(KELVO_RESOURCES_DIR "/bosses.txt"), error)) << error;
        InterfacePtr<IObjectModel> model(GetExecutionContextSession(), IID_IOBJECTMODEL);
        ASSERT_TRUE(model);
        for (const ImplementationEntry& e : {ImplementationFactory<KelvoSuiteASB>::Entry(kKelvoSuiteASBImpl),
                                             ImplementationFactory<KelvoSuiteLayoutCSB>::Entry(kKelvoSuiteLayoutCSBImpl),
                                             ImplementationFactory<KelvoSuiteTextCSB>::Entry(kKelvoSuiteTextCSBImpl)})
            ASSERT_EQ(model->RegisterImplementation(kPlugin, e.id, e.create, e.destroy, e.size, 0, 0, 0), kSuccess);
        ASSERT_TRUE(host::LoadBossTable(kTestPlugin,
                                           "class 0x7E2001 0 kScriptedSelectionBoss\n"
                                           "impl  0x7E2001 0x197A00 0x7E2002\n"
                                           "impl  0x0B12 0x16CD 0x7E2003   # text columns\n"
                                           "impl  0x0B13 0x16CD 0x7E2003   # stories\n",
                                           error))
            << error;
        ASSERT_EQ(host::RegisterImplementation(kTestPlugin, ImplementationFactory<ScriptedCSB>::Entry(kScriptedCSBImpl)),
                  kSuccess);
        ASSERT_EQ(host::RegisterImplementation(kTestPlugin, ImplementationFactory<AnyFrameData>::Entry(kAnyFrameDataImpl)),
                  kSuccess);
    }

    void OpenFreshDocument() {
        if (doc) host::CloseDocument(doc);
        std::string error;
        doc = host::OpenDocumentText("layout.json", kLayout, error);
        ASSERT_TRUE(doc) << error;
    }

    void SetMachineID(const std::wstring& id) {
        fMachineKey.Set(id);
        gGlobal.Initialize();
    }
    void UseServer(const std::string& url) {
        SetEnvironmentVariableW(L"KELVO_SERVER_ADDRESS", PMString(url.c_str()).GetWString().c_str());
        gGlobal.Initialize();
    }

    UID Frame(const char* name) const { return doc->FindFrame(name); }
    std::wstring Story(const char* frame) const { return doc->StoryText(doc->StoryOfFrame(Frame(frame))); }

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
        gScriptedFrame = target;
        gScriptedIndex = index;
        host::SelectionSpec spec;
        spec.kind = ISelectionManager::kLayout;
        spec.document = doc;
        spec.items = {Frame("A")};
        spec.concreteBosses = {kScriptedSelectionBoss};
        std::string error;
        ASSERT_TRUE(host::SetSelection(spec, error)) << error;
    }

    // Runs one conversion of the HML file against a peer answering the
    // upload with `answer` (UTF-8) and the notice with "ok".
    Outcome Convert(const std::string& answer, const PMString& before) {
        testpeer::HttpPeer peer(testpeer::Answer::Ok("ok"));
        peer.Script(testpeer::Answer::Ok(answer));
        UseServer(peer.Url());
        return RunWith(peer, before);
    }
    Outcome Convert(const std::string& answer) { return Convert(answer, Before()); }

    // Runs one conversion with whatever the peer was scripted to answer.
    Outcome RunWith(testpeer::HttpPeer& peer, const PMString& before) {
        EventRecord::Instance().Clear();
        if (!fCancel) host::OpenFileDialogAnswers::QueueFile(PMString(fHml));
        else host::OpenFileDialogAnswers::QueueCancel();
        RunConversion(before);

        Outcome out;
        for (const HostEvent& e : EventRecord::Instance().Events()) {
            if (e.Kind() == "alert") {
                out.alerts.push_back(e.GetString("text"));
                out.order.push_back("alert");
                EXPECT_EQ(e.Find("buttons")->ToJson(), "[\"OK\"]");
                EXPECT_EQ(e.GetInteger("default"), 1);
                EXPECT_EQ(e.GetInteger("icon"), 1);
            } else if (e.Kind() == "progress") {
                out.progress.push_back(e);
                out.order.push_back("progress " + e.GetString("phase") + " " + e.GetString("title"));
            }
        }
        for (size_t i = 0; i < peer.RequestCount(); ++i) out.requests.push_back(peer.RequestAt(i));
        out.files = Files(fBefore);
        out.held = host::DescribeHeldReferences();
        return out;
    }

    PMString Before() const {
        PMString before(fBefore);
        before.SetTranslatable(kFalse);
        return before;
    }

    static std::map<std::wstring, std::string> Files(const std::wstring& folder) {
        std::map<std::wstring, std::string> files;
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW((folder + L"*").c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) return files;
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                files[found.cFileName] = TempFolder::ReadFile(folder + found.cFileName);
        } while (FindNextFileW(h, &found));
        FindClose(h);
        return files;
    }

    // The conversion request as it must go out for this HML file and identity.
    std::string UploadBody(const std::string& identity) const {
        return kDelimiter + "Content-Disposition: form-data; name=\"user_info\"\r\n\r\n" + identity + "\r\n" + kDelimiter +
               "Content-Disposition: form-data; name=\"fileUpload\"; filename=\"" + Cp949(fHml) + "\"\r\n\r\n" +
               fHmlBytes + "\r\n" + kClosing;
    }
    static std::string NoticeBody(const std::string& identity, const std::string& endMessage) {
        return kDelimiter + "Content-Disposition: form-data; name=\"user_info\"\r\n\r\n" + identity + "\r\n" + kDelimiter +
               "Content-Disposition: form-data; name=\"end_message\"\r\n\r\n" + endMessage + "\r\n" + kClosing;
    }

    host::Document* doc = nullptr;
    TempFolder fDocuments;
    std::wstring fBefore;
    std::wstring fHml;
    std::string fHmlBytes;
    bool fCancel = false;

private:
    MachineIDKey fMachineKey;
    SettingsSources fSavedSources;
};

const std::string kSelectFrame = PMString(kKelvoSelectFrameMessage, -1).GetUtf8String();
const std::string kNotTextFrame = PMString(kKelvoNotTextFrameMessage, -1).GetUtf8String();

TEST_F(Workflow, LayoutSelectionReplacesTheWholeThreadedStoryAndNotifiesTheServer) {
    SelectFrames({"C"});
    const std::wstring answer = L"20261218/7\r\n\uC5F0\uC2B5 \uBB38\uC81C\r";  // 연습 문제
    Outcome out = Convert(Utf8(answer));

    EXPECT_EQ(out.alerts, std::vector<std::string>{kCompleteConversionKey});
    EXPECT_EQ(Story("B"), answer);
    EXPECT_EQ(Story("C"), answer);
    EXPECT_EQ(Story("A"), kS1);
    ASSERT_EQ(out.requests.size(), 2u);
    EXPECT_EQ(out.requests[0].target, "/cgi-bin/hml2indesign.cgi");
    EXPECT_EQ(out.requests[0].body, UploadBody("M::8"));
    EXPECT_EQ(out.requests[1].target, "/cgi-bin/terminate.cgi");
    EXPECT_EQ(out.requests[1].body, NoticeBody("M::8", "M::8/20261218/7\r"));
    EXPECT_TRUE(out.files.empty());
    EXPECT_EQ(out.held, "");
}

TEST_F(Workflow, CancelledFileChoiceEndsBeforeTheSelectionIsLookedAt) {
    fCancel = true;
    // A selection that would give an alert if it were looked at.
    host::SelectNothing();
    Outcome out = Convert("never asked for");
    EXPECT_TRUE(out.alerts.empty());
    EXPECT_TRUE(out.progress.empty());
    EXPECT_TRUE(out.requests.empty());
    EXPECT_EQ(EventRecord::Instance().OfKind("dialog").size(), 1u);
}

}  // namespace
