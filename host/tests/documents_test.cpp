// Documents: page items, threaded stories, text commands and document files.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "host/Documents.h"
#include "host/Strings.h"
#include "host/Text.h"
#include "runtime/DocumentRuntime.h"
#include "runtime/ObjectRuntime.h"
#include "testsupport/Files.h"

namespace {

const char* kThreaded =
    "{ \"stories\": { \"s1\": \"First paragraph\\rSecond\", \"s2\": \"\\ud55c\\uae00 "
    "\xED\x85\x8D\xEC\x8A\xA4\xED\x8A\xB8\" },\n"
    "  \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", \"story\": \"s1\", \"capacity\": 10 "
    "},\n"
    "              { \"name\": \"B\", \"kind\": \"text\", \"story\": \"s1\", \"capacity\": 3 },\n"
    "              { \"name\": \"P\", \"kind\": \"picture\" },\n"
    "              { \"name\": \"K\", \"kind\": \"text\", \"story\": \"s2\" } ] }\n";

// Gives each test its own session. The order in teardown matters: references still held are looked
// for while the session exists, and the count of live objects must drop to zero once it has ended.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(host::StartSession(), kSuccess); }
  void TearDown() override {
    EXPECT_EQ(host::DescribeHeldReferences(), "");
    host::EndSession();
    EXPECT_EQ(host::LiveBossCount(), 0);
  }
  // The caller owns the returned document; the tests put it in a unique_ptr, so it is destroyed
  // before teardown counts objects.
  host::Document* Load(const char* json) {
    std::string error;
    host::Document* doc = host::ParseDocument("test", json, error);
    EXPECT_TRUE(doc) << error;
    return doc;
  }
};

// Follows the chain from a frame to its text: the frame's only child is the text content, the
// child's column names the story, and the story's UID leads to the text model.
TEST_F(DocumentsTest, TextFrameLeadsThroughItsHierarchyToItsStory) {
  std::unique_ptr<host::Document> doc(Load(kThreaded));
  UIDRef a(doc.get(), doc->FindFrame("A"));
  InterfacePtr<IFrameData> data(a, IID_IFRAMEDATA);
  ASSERT_TRUE(data);
  // Frame data gives the content's UID directly; the hierarchy below must arrive at the same
  // object.
  UID content = data->GetTextContentUID();
  EXPECT_NE(content, kInvalidUID);
  InterfacePtr<IHierarchy> frame(a, IID_IHIERARCHY);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->GetChildCount(), 1);
  // QueryChild hands over a reference, which the InterfacePtr releases; if it were kept, teardown
  // would report it as held.
  InterfacePtr<IHierarchy> child(frame->QueryChild(0));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->GetUID(), content);
  EXPECT_EQ(child->GetParentUID(), a.GetUID());
  InterfacePtr<ITextColumn> column(child, IID_ITEXTCOLUMN);
  ASSERT_TRUE(column);
  UID story = column->GetTextModelUID();
  EXPECT_EQ(story, doc->FindStory("s1"));
  InterfacePtr<ITextModel> model(doc.get(), story, IID_ITEXTMODEL);
  ASSERT_TRUE(model);
  // "First paragraph\rSecond" is 22 characters, plus the end of story.
  EXPECT_EQ(model->TotalLength(), 23);
  // The real characters occupy 0 to 21, so the end-of-story mark sits at 22.
  EXPECT_EQ(model->GetChar(22), kTextChar_EndOfStory);
  EXPECT_EQ(model->CountParagraphs(), 2);
}

TEST_F(DocumentsTest, PictureFrameHasNoTextContent) {
  std::unique_ptr<host::Document> doc(Load(kThreaded));
  UIDRef p(doc.get(), doc->FindFrame("P"));
  InterfacePtr<IFrameData> data(p, IID_IFRAMEDATA);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->GetTextContentUID(), kInvalidUID);
  EXPECT_FALSE(data->IsTextFrame());
  InterfacePtr<IHierarchy> h(p, IID_IHIERARCHY);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->GetChildCount(), 0);
  // Asking for a child that does not exist gives null rather than an error.
  EXPECT_EQ(h->QueryChild(0), nullptr);
  EXPECT_EQ(InterfacePtr<ITextColumn>(p, IID_ITEXTCOLUMN).get(), nullptr);
}

TEST_F(DocumentsTest, ThreadedFramesShowTheirCapacityAndTheLastTheRest) {
  std::unique_ptr<host::Document> doc(Load(kThreaded));
  // The expected first index and number of characters shown by a frame.
  struct Span {
    const char* frame;
    TextIndex start;
    int32 span;
  };
  auto check = [&](std::initializer_list<Span> spans) {
    for (const Span& s : spans) {
      // Starting at -1 makes an output that was never filled in differ from a valid 0.
      TextIndex start = -1;
      int32 span = -1;
      ASSERT_TRUE(doc->FrameSpan(doc->FindFrame(s.frame), start, span)) << s.frame;
      EXPECT_EQ(start, s.start) << s.frame;
      EXPECT_EQ(span, s.span) << s.frame;
    }
  };
  // s1 has 23 characters with its end mark: A shows 10 and B the remaining 13, although its
  // capacity is 3. K shows its 6 characters and the end mark.
  check({{"A", 0, 10}, {"B", 10, 13}, {"K", 0, 7}});  // B is s1's last frame: the rest
  UID s1 = doc->FindStory("s1");
  // The result is the frame's place in the story's thread, 0 for A and 1 for B. The end mark at 22
  // still belongs to B, and 23 lies past the story, hence -1.
  EXPECT_EQ(doc->FrameOfIndex(s1, 9), 0);
  EXPECT_EQ(doc->FrameOfIndex(s1, 10), 1);
  EXPECT_EQ(doc->FrameOfIndex(s1, 22), 1);
  EXPECT_EQ(doc->FrameOfIndex(s1, 23), -1);
  // Shrink the story below the first frame's capacity: the second is empty.
  ASSERT_EQ(doc->EditStory(s1, 0, 20, L""), kSuccess);
  // Of 23 characters 3 are left, "nd" and the end mark. They fit in A, so B starts at 3 with
  // nothing to show.
  check({{"A", 0, 3}, {"B", 3, 0}});
}

TEST_F(DocumentsTest, TextCommandsDeleteAndPutASharedStringIntoARange) {
  std::unique_ptr<host::Document> doc(Load(kThreaded));
  UID s1 = doc->FindStory("s1");
  InterfacePtr<ITextModel> model(doc.get(), s1, IID_ITEXTMODEL);
  InterfacePtr<ITextModelCmds> cmds(model, IID_ITEXTMODELCMDS);
  ASSERT_TRUE(cmds);
  // One string serves both replacements below, so a command must leave it unchanged.
  boost::shared_ptr<WideString> text(new WideString(L"XY"));
  {
    InterfacePtr<ICommand> put(cmds->ReplaceCmd(RangeData(5, 5, 0), text));  // a caret: insertion
    ASSERT_TRUE(put);
    EXPECT_EQ(CmdUtils::ProcessCommand(put), kSuccess);
    EXPECT_EQ(put->GetCommandState(), ICommand::kDone);
    // A command that is done refuses to run again; otherwise "XY" would be inserted twice.
    EXPECT_NE(CmdUtils::ProcessCommand(put), kSuccess);  // once only
  }
  EXPECT_EQ(doc->StoryText(s1), L"FirstXY paragraph\rSecond");
  {
    // Replaces the five characters of "First", so the "XY" inserted behind it stays and the text
    // begins "XYXY".
    InterfacePtr<ICommand> put(cmds->ReplaceCmd(RangeData(0, 5), text));
    ASSERT_EQ(CmdUtils::ExecuteCommand(put), kSuccess);
  }
  EXPECT_EQ(doc->StoryText(s1), L"XYXY paragraph\rSecond");
  {
    // All but the end-of-story character, as a whole-frame replacement does.
    InterfacePtr<ICommand> del(cmds->DeleteCmd(0, model->TotalLength() - 1, kFalse));
    ASSERT_TRUE(del);
    EXPECT_EQ(CmdUtils::ExecuteCommand(del), kSuccess);
  }
  // The end-of-story mark survives, so an emptied story has length 1, not 0.
  EXPECT_EQ(model->TotalLength(), 1);
  // What does not fit the story gets no command.
  EXPECT_EQ(cmds->DeleteCmd(0, 1, kFalse), nullptr);  // the end-of-story character
  EXPECT_EQ(cmds->DeleteCmd(-1, 0, kFalse), nullptr);
  // The mark is at index 0, so position 1 lies behind it, where no text may go.
  EXPECT_EQ(cmds->ReplaceCmd(RangeData(1, 1), text), nullptr);
  EXPECT_EQ(CmdUtils::ProcessCommand(nullptr), kFailure);
}

TEST_F(DocumentsTest, CommandBuiltBeforeTheStoryShrankFailsInsteadOfWritingPastIt) {
  std::unique_ptr<host::Document> doc(Load(kThreaded));
  UID s1 = doc->FindStory("s1");
  InterfacePtr<ITextModelCmds> cmds(doc.get(), s1, IID_ITEXTMODELCMDS);
  // Deleting 15 to 19 fits the 23 characters present now, so the command is built. The range has
  // to be checked again when it runs, because the story may have changed in between.
  InterfacePtr<ICommand> late(cmds->DeleteCmd(15, 5, kFalse));
  ASSERT_TRUE(late);
  ASSERT_EQ(doc->EditStory(s1, 0, 20, L""), kSuccess);
  EXPECT_EQ(CmdUtils::ProcessCommand(late), kFailure);
  EXPECT_EQ(late->GetCommandState(), ICommand::kFailed);
  // The edit removed indexes 0 to 19, the last of them the "o" of "Second"; the failed command
  // must leave the remaining "nd" as it is.
  EXPECT_EQ(doc->StoryText(s1), L"nd");
}

TEST_F(DocumentsTest, SavedFileReadsBackTheSame) {
  std::string error;
  testsupport::TempFolder temp;
  std::wstring in = temp / L"kelvo-doc-in.json", out = temp / L"kelvo-doc-out.json";
  testsupport::WriteFile(in, kThreaded);
  host::Document* doc = host::OpenDocumentFile(in, error);
  ASSERT_TRUE(doc) << error;
  // An opened document becomes the front one and takes the file's name, without the folder, as its
  // own.
  EXPECT_EQ(host::FrontDocument(), doc);
  EXPECT_EQ(doc->Name(), "kelvo-doc-in.json");
  EXPECT_EQ(doc->StoryText(doc->FindStory("s2")), L"\xD55C\xAE00 \xD14D\xC2A4\xD2B8");
  ASSERT_TRUE(host::SaveDocumentFile(doc, out, error)) << error;
  host::Document* again = host::OpenDocumentFile(out, error);
  ASSERT_TRUE(again) << error;
  // Comparing the JSON of both documents covers stories and frames together; the checks after it
  // pin down single values that could be wrong in both.
  EXPECT_EQ(again->ToJson(), doc->ToJson());
  EXPECT_EQ(again->FrameCapacity(again->FindFrame("B")), 3);
  // -1 means that the file set no capacity for the frame.
  EXPECT_EQ(again->FrameCapacity(again->FindFrame("K")), -1);
  EXPECT_EQ(again->StoryText(again->FindStory("s1")), L"First paragraph\rSecond");
  EXPECT_EQ(host::OpenDocuments().size(), 2u);
  host::CloseDocument(again);
  // Closing the second document brings the first to the front again. The first stays open, and
  // ending the session has to dispose of it for the live count to reach zero.
  EXPECT_EQ(host::FrontDocument(), doc);
  EXPECT_FALSE(host::OpenDocumentFile(temp / L"kelvo-no-such.json", error));
  // A file that cannot be opened gives null, and the message names it.
  EXPECT_NE(error.find("kelvo-no-such.json"), std::string::npos) << error;
}

// A faulty document text and a fragment that the error message must contain; the fragment leaves
// the rest of the wording free.
struct BadDocument {
  const char* json;
  const char* message;
};

TEST_F(DocumentsTest, BadDocumentFilesSayWhereAndWhat) {
  const BadDocument cases[] = {
      {"{ \"stories\": { \"s1\": \"x\" ", "expected ',' or '}'"},
      {"[]", "a document is an object"},
      {"{ \"pages\": [] }", "unknown member \"pages\""},
      {"{ \"stories\": { \"s1\": 5 } }", "story \"s1\": its text is a string"},
      {"{ \"stories\": { \"s1\": \"a\nb\" } }", "control character in a string"},
      {"{ \"stories\": { \"s1\": \"\xC3\" } }", "story \"s1\": the text is not valid UTF-8"},
      {"{ \"frames\": [ { \"kind\": \"picture\" } ] }", "frame 1 needs a \"name\""},
      {"{ \"frames\": [ { \"name\": \"A\", \"kind\": \"circle\" } ] }",
       "frame 1 (\"A\"): \"kind\" is \"text\" or \"picture\""},
      {"{ \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", \"story\": \"s9\" } ] }",
       "story \"s9\" is not in \"stories\""},
      {"{ \"frames\": [ { \"name\": \"A\", \"kind\": \"text\" } ] }",
       "a text frame names its \"story\""},
      {"{ \"stories\": {\"s\": \"\"}, \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", "
       "\"story\": \"s\", \"capacity\": 2.5 } ] }",
       "\"capacity\" is a whole number"},
      {"{ \"stories\": {\"s\": \"\"}, \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", "
       "\"story\": \"s\", \"capacity\": -1 } ] }",
       "\"capacity\" is a whole number"},
      {"{ \"frames\": [ { \"name\": \"P\", \"kind\": \"picture\" }, { \"name\": \"P\", \"kind\": "
       "\"picture\" } ] }",
       "frame 2 (\"P\"): the name is taken"},
      {"{ \"frames\": [ { \"name\": \"P\", \"kind\": \"picture\", \"capacity\": 4 } ] }",
       "a picture frame has no"},
      {"{ \"stories\": { \"s\": \"a\", \"s\": \"b\" } }", "member \"s\" appears twice"},
  };
  for (const BadDocument& c : cases) {
    std::string error;
    host::Document* doc = host::ParseDocument("bad", c.json, error);
    EXPECT_EQ(doc, nullptr) << c.json;
    // Deleting null does nothing. This matters when a faulty text is wrongly accepted, so that its
    // objects do not upset the count below as well.
    delete doc;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.json << "\n gave: " << error;
  }
  // The four are alive in a session without documents, so the number has to follow any change in
  // what a session creates.
  EXPECT_EQ(host::LiveBossCount(), 4);  // nothing of the bad documents stays
}

TEST_F(DocumentsTest, ObjectStillHeldWhenItsDocumentClosesIsReportedAndSafe) {
  host::Document* doc = host::NewDocument("Leaky");
  UID story = doc->NewStory("s", L"abc");
  UID frame = doc->NewTextFrame("A", story);
  // This pointer deliberately outlives the document, to show that a reference held too long is
  // reported by class, id and uid.
  InterfacePtr<IFrameData> data(UIDRef(doc, frame), IID_IFRAMEDATA);
  host::CloseDocument(doc);
  std::string held = host::DescribeHeldReferences();
  EXPECT_NE(held.find("kFrameItemBoss (0xB11) uid " + std::to_string(frame)), std::string::npos)
      << held;
  // Its document is gone; it answers as empty.
  EXPECT_EQ(data->GetTextContentUID(), kInvalidUID);
  // Gives up the last reference, so the report that teardown expects to be empty is empty again.
  data.reset();
}

}  // namespace
