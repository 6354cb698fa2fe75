// The host's side of the selection: what can be selected, what the targets
// and the integrator answer, and how a selection ends.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/Selection.h"
#include "runtime/DocumentRuntime.h"
#include "runtime/ObjectRuntime.h"

namespace {

// Story s1 has 10 characters and s2 has 20. The frames B, C and D share s2: B and C take 5
// characters each, so B shows indices 0 to 4, C shows 5 to 9 and D shows the rest. P has no story.
const char* kDoc =
    "{ \"stories\": { \"s1\": \"0123456789\", \"s2\": \"abcdefghijklmnopqrst\" },\n"
    "  \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", \"story\": \"s1\" },\n"
    "              { \"name\": \"B\", \"kind\": \"text\", \"story\": \"s2\", \"capacity\": 5 },\n"
    "              { \"name\": \"C\", \"kind\": \"text\", \"story\": \"s2\", \"capacity\": 5 },\n"
    "              { \"name\": \"D\", \"kind\": \"text\", \"story\": \"s2\" },\n"
    "              { \"name\": \"P\", \"kind\": \"picture\" } ] }\n";

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host::StartSession(), kSuccess);
    std::string error;
    doc = host::OpenDocumentText("doc.json", kDoc, error);
    ASSERT_TRUE(doc) << error;
  }
  void TearDown() override {
    // The audit runs before the session ends, when a reference left over by the test can still be
    // named with its boss. The smart pointers in the test body are already gone by then.
    EXPECT_EQ(host::DescribeHeldReferences(), "");
    host::EndSession();
    EXPECT_EQ(host::LiveBossCount(), 0);
  }
  // The pointer is borrowed and must not be released by the caller. An InterfacePtr built from it
  // with an ID takes a reference of its own.
  IPMUnknown* Manager() { return GetActiveContext()->GetContextSelection(); }
  host::Document* doc = nullptr;
};

TEST_F(SelectionTest, LayoutTargetListsThePickedItemsInOrder) {
  std::string error;
  // P is named before A although A comes first in the document, so the checks below show that the
  // order of picking is kept.
  ASSERT_TRUE(host::SelectFramesByName(doc, {"P", "A"}, error)) << error;
  InterfacePtr<ISelectionManager> manager(Manager(), IID_ISELECTIONMANAGER);
  EXPECT_EQ(manager->GetSelectionKind(), ISelectionManager::kLayout);
  InterfacePtr<IIntegratorTarget> integrator(Manager(), IID_IINTEGRATORTARGET);
  // The caller owns the returned collection, and the unique_ptr deletes it.
  std::unique_ptr<TargetSuiteCollection> targets(integrator->GetTarget(IID_ILAYOUTTARGET));
  ASSERT_EQ(targets->Length(), 1);
  InterfacePtr<ILayoutTarget> layout(static_cast<ILayoutTarget*>((*targets)[0]));
  UIDList items = layout->GetItemList(ILayoutTarget::kStripNestedItems, 0);
  ASSERT_EQ(items.Length(), 2);
  EXPECT_TRUE(items.GetRef(0) == UIDRef(doc, doc->FindFrame("P")));
  EXPECT_TRUE(items.GetRef(1) == UIDRef(doc, doc->FindFrame("A")));
  EXPECT_EQ(items.GetDataBase(), doc);
  // A text target is not part of a layout selection.
  std::unique_ptr<TargetSuiteCollection> text(integrator->GetTarget(IID_ITEXTTARGET));
  // When the selection has no target of the requested kind, the result is an empty collection and
  // not null, so Length() can be called without a check.
  EXPECT_EQ(text->Length(), 0);
}

TEST_F(SelectionTest, TextUtilityListsTheFramesContentsAndStoryOfATextSelection) {
  struct Case {
    TextIndex start, end;
    std::vector<const char*> frames;
  };
  // The frames meet at 5 and 10. The range 4 to 5 ends at the border and stays in B, while 4 to 6
  // crosses it and lists B and C. An empty range belongs to the frame whose text starts there, so
  // 5 to 5 is C. At 20, the end of the story, it falls to the last frame, D.
  const Case cases[] = {
      {0, 0, {"B"}},   {4, 5, {"B"}},   {5, 5, {"C"}}, {4, 6, {"B", "C"}}, {3, 12, {"B", "C", "D"}},
      {20, 20, {"D"}}, {10, 20, {"D"}},
  };
  UID s2 = doc->FindStory("s2");
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(host::SelectText(doc, s2, c.start, c.end, error)) << error;
    InterfacePtr<IIntegratorTarget> integrator(Manager(), IID_IINTEGRATORTARGET);
    std::unique_ptr<TargetSuiteCollection> targets(integrator->GetTarget(IID_ITEXTTARGET));
    ASSERT_EQ(targets->Length(), 1);
    InterfacePtr<ITextTarget> text(static_cast<ITextTarget*>((*targets)[0]));
    EXPECT_TRUE(text->GetRange() == RangeData(c.start, c.end));
    EXPECT_TRUE(text->GetTextModel() == UIDRef(doc, s2));
    InterfacePtr<ITextUtils> utils(static_cast<ITextUtils*>(UtilsBoss::QueryUtils(IID_ITEXTUTILS)));
    UIDList frames(doc), contents(doc), stories(doc);
    utils->CollectSelectedTextItems(text, &contents, &stories, &frames);
    ASSERT_EQ(frames.Length(), static_cast<int32>(c.frames.size())) << c.start << ".." << c.end;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      UID f = doc->FindFrame(c.frames[i]);
      EXPECT_EQ(frames[i], f) << c.start << ".." << c.end;
      // The two lists run in parallel: entry i of contents is the column of the frame at entry i
      // of frames.
      EXPECT_EQ(contents[i], doc->ColumnOfFrame(f));
    }
    // However many frames the range touches, they share one story, and it is listed once.
    EXPECT_EQ(stories.Length(), 1);
    utils->CollectSelectedTextItems(text, nullptr, nullptr, nullptr);  // nothing to fill
  }
}

TEST_F(SelectionTest, WhatCannotBeSelectedIsRefusedAndTheSelectionStays) {
  std::string error;
  // Sets the selection that every refused call below has to leave in place.
  ASSERT_TRUE(host::SelectTextInFrame(doc, "A", 2, 4, error)) << error;
  struct Bad {
    const char* what;
    std::function<bool(std::string&)> select;
    const char* message;
  };
  UID s1 = doc->FindStory("s1");
  // Story s1 has length 10, so 10 is the highest index allowed and an end of 11 is refused. A
  // story and a frame each have a valid UID, but neither is accepted where the other is expected.
  const Bad cases[] = {
      {"unknown frame",
       [&](std::string& e) {
         // Frame A exists and Z does not. One unknown name refuses the whole call, so A is not
         // selected on its own.
         return host::SelectFramesByName(doc, {"A", "Z"}, e);
       },
       "no frame named \"Z\" in \"doc.json\""},
      {"text in a picture",
       [&](std::string& e) { return host::SelectTextInFrame(doc, "P", 0, 0, e); },
       "frame \"P\" is not a text frame"},
      {"past the end", [&](std::string& e) { return host::SelectText(doc, s1, 0, 11, e); },
       "does not fit a story of length 11 (indices 0 to 10"},
      {"backwards", [&](std::string& e) { return host::SelectText(doc, s1, 5, 4, e); },
       "start first"},
      {"negative", [&](std::string& e) { return host::SelectText(doc, s1, -1, 2, e); },
       "does not fit"},
      {"a story as a page item", [&](std::string& e) { return host::SelectFrames(doc, {s1}, e); },
       "is not a page item"},
      {"not a story",
       [&](std::string& e) { return host::SelectText(doc, doc->FindFrame("A"), 0, 0, e); },
       "is not a story"},
      {"closed document", [&](std::string& e) { return host::SelectFrames(nullptr, {1}, e); },
       "the document is not open"},
      {"unknown concrete boss",
       [&](std::string& e) {
         host::SelectionState selection;
         // The class is defined nowhere. SetSelection has to find that out before it gives up the
         // current selection, or the check in the loop would fail.
         selection.concreteBosses = {0x7E2001};
         return host::SetSelection(selection, e);
       },
       "boss class 0x7E2001 is not defined"},
  };
  for (const Bad& c : cases) {
    std::string e;
    EXPECT_FALSE(c.select(e)) << c.what;
    EXPECT_NE(e.find(c.message), std::string::npos) << c.what << " gave: " << e;
    host::SelectionState now = host::CurrentSelection();
    EXPECT_EQ(now.kind, ISelectionManager::kText) << c.what;
    // No refused call starts at 2, so this value together with the text kind identifies the
    // selection made at the top of the test.
    EXPECT_EQ(now.start, 2) << c.what;
  }
}

TEST_F(SelectionTest, ATargetHeldAcrossAChangeKeepsWhatWasSelected) {
  std::string error;
  ASSERT_TRUE(host::SelectFramesByName(doc, {"A"}, error));
  InterfacePtr<IIntegratorTarget> integrator(Manager(), IID_IINTEGRATORTARGET);
  std::unique_ptr<TargetSuiteCollection> targets(integrator->GetTarget(IID_ILAYOUTTARGET));
  InterfacePtr<ILayoutTarget> old(static_cast<ILayoutTarget*>((*targets)[0]));
  ASSERT_TRUE(host::SelectFramesByName(doc, {"P"}, error));
  // The target answers from the selection it was taken from, so it still gives A although P is now
  // selected.
  EXPECT_TRUE(old->GetFirstItem() == UIDRef(doc, doc->FindFrame("A")));
  // The old selection's boss lives only as long as that reference.
  EXPECT_EQ(host::HeldReferences().size(), 2u);
  old.reset();
  integrator.reset();
  // The collection in targets is still in scope here, so it must not hold a counted reference
  // itself.
  EXPECT_EQ(host::HeldReferences().size(), 0u);
}

TEST_F(SelectionTest, ClosingTheDocumentEndsItsSelection) {
  std::string error;
  ASSERT_TRUE(host::SelectFramesByName(doc, {"A", "B"}, error));
  host::CloseDocument(doc);
  // The selection refers to items of the document, so closing it has to clear the selection and
  // the context document together. The selection manager stays usable and answers with an empty
  // collection.
  EXPECT_EQ(host::CurrentSelection().kind, ISelectionManager::kNothing);
  EXPECT_EQ(GetActiveContext()->GetContextDocument(), nullptr);
  InterfacePtr<IIntegratorTarget> integrator(Manager(), IID_IINTEGRATORTARGET);
  std::unique_ptr<TargetSuiteCollection> targets(integrator->GetTarget(IID_ILAYOUTTARGET));
  EXPECT_EQ(targets->Length(), 0);
  ASSERT_TRUE(host::SelectFramesByName(nullptr, {}, error));  // no names: nothing selected
  // A name cannot be looked up without a document, so this is an error, while the empty list above
  // is a valid way to select nothing.
  EXPECT_FALSE(host::SelectFramesByName(nullptr, {"A"}, error));
  EXPECT_EQ(error, "no document is open");
}

}  // namespace
