// The selection suite on host documents: reached from the active context's
// selection manager as a client does, with the plug-in's own boss table.
#include <gtest/gtest.h>

#include <string>

#include "host/Selection.h"
#include "runtime/DocumentRuntime.h"
#include "runtime/ObjectRuntime.h"
#include "selection/KelvoSuiteASB.h"
#include "selection/KelvoSuiteCSB.h"
#include "testsupport/PluginBosses.h"

namespace {

constexpr PluginID kPlugin = 0x197A00;
constexpr PluginID kTestPlugin = 0x7E1000;
constexpr ClassID kBareSelectionBoss = 0x7E1001;   // a concrete boss without any target
constexpr ClassID kOtherSelectionBoss = 0x7E1002;  // a kind the suite does not serve
constexpr ImplementationID kPlainCSBImpl = 0x7E1003;

// s1 is 80 characters in frame A; s2 is 50 characters threaded through B
// (30 of them) and C (the rest); P is a picture.
const char* kLayout =
    "{ \"stories\": {\n"
    "    \"s1\": "
    "\"0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij\",\n"
    "    \"s2\": \"The first thirty characters..|and then the rest.\" },\n"
    "  \"frames\": [ { \"name\": \"A\", \"kind\": \"text\", \"story\": \"s1\" },\n"
    "              { \"name\": \"B\", \"kind\": \"text\", \"story\": \"s2\", \"capacity\": 30 },\n"
    "              { \"name\": \"C\", \"kind\": \"text\", \"story\": \"s2\" },\n"
    "              { \"name\": \"P\", \"kind\": \"picture\" } ] }\n";

struct Answer {
  bool16 result;
  UIDRef frame;
  int32 index;
};

class SelectionSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host::StartSession(), kSuccess);
    ASSERT_TRUE(testsupport::RegisterPluginBosses(
        kPlugin, {ImplementationFactory<KelvoSuiteASB>::Entry(kKelvoSuiteASBImpl),
                  ImplementationFactory<KelvoSuiteLayoutCSB>::Entry(kKelvoSuiteLayoutCSBImpl),
                  ImplementationFactory<KelvoSuiteTextCSB>::Entry(kKelvoSuiteTextCSBImpl)}));
    std::string error;
    doc = host::OpenDocumentText("layout.json", kLayout, error);
    ASSERT_TRUE(doc) << error;
  }

  // After each scenario nothing is still held, and once the plug-in and
  // the session are gone nothing is left at all.
  void TearDown() override { testsupport::ExpectSessionEndsClean({kTestPlugin, kPlugin}); }

  // Extra concrete bosses: one without a target carrying the layout CSB,
  // one with the suite's base CSB.
  void AddTestBosses() {
    std::string error;
    ASSERT_TRUE(host::LoadBossTable(kTestPlugin,
                                    "class 0x7E1001 0 kBareSelectionBoss\n"
                                    "impl  0x7E1001 0x197A00 0x197A02\n"
                                    "class 0x7E1002 0 kOtherSelectionBoss\n"
                                    "impl  0x7E1002 0x197A00 0x7E1003\n",
                                    error))
        << error;
    ASSERT_EQ(host::RegisterImplementation(
                  kTestPlugin, ImplementationFactory<KelvoSuiteCSB>::Entry(kPlainCSBImpl)),
              kSuccess);
  }

  UIDRef Frame(const char* name) { return UIDRef(doc, doc->FindFrame(name)); }
  UID Story(const char* name) { return doc->FindStory(name); }

  // What the conversion does: the suite from the active context's selection
  // manager, asked with gNull and 0 (or the given starting values).
  Answer Ask(UIDRef frame = UIDRef::gNull, int32 index = 0) {
    IActiveContext* context = GetExecutionContextSession()->GetActiveContext();
    InterfacePtr<IKelvoSuite> suite(context->GetContextSelection(), IID_IKELVOSUITE);
    EXPECT_TRUE(suite);
    if (!suite) return Answer{kFalse, frame, index};
    bool16 result = suite->GetTargetFrame(frame, index);
    return Answer{result, frame, index};
  }

  void SelectFrames(std::vector<UID> items) {
    std::string error;
    ASSERT_TRUE(host::SelectFrames(doc, items, error)) << error;
  }
  void SelectText(const char* story, TextIndex start, TextIndex end) {
    std::string error;
    ASSERT_TRUE(host::SelectText(doc, Story(story), start, end, error)) << error;
  }
  void Select(ISelectionManager::Kind kind, std::vector<ClassID> bosses) {
    host::SelectionState selection;
    selection.kind = kind;
    selection.document = doc;
    selection.items = {doc->FindFrame("A")};
    selection.concreteBosses = bosses;
    std::string error;
    ASSERT_TRUE(host::SetSelection(selection, error)) << error;
  }

  host::Document* doc = nullptr;
};

struct LayoutCase {
  const char* name;
  std::vector<const char*> items;
  bool16 result;
  const char* frame;  // null: gNull
  int32 index;
};

TEST_F(SelectionSuiteTest, LayoutSelectionAnswersTheOneItemWithIndexMinusOne) {
  const LayoutCase cases[] = {
      {"one text frame", {"A"}, kTrue, "A", -1},     {"one picture frame", {"P"}, kTrue, "P", -1},
      {"two items", {"A", "P"}, kTrue, nullptr, -1}, {"a threaded frame", {"C"}, kTrue, "C", -1},
      {"no items", {}, kFalse, nullptr, 0},
  };
  for (const LayoutCase& c : cases) {
    std::vector<UID> items;
    for (const char* n : c.items) items.push_back(doc->FindFrame(n));
    SelectFrames(items);
    Answer a = Ask();
    EXPECT_EQ(a.result, c.result) << c.name;
    EXPECT_TRUE(a.frame == (c.frame ? Frame(c.frame) : UIDRef::gNull)) << c.name;
    EXPECT_EQ(a.index, c.index) << c.name;
    EXPECT_EQ(host::DescribeHeldReferences(), "") << c.name;
  }
}

TEST_F(SelectionSuiteTest, NothingSelectedAnswersFalseAndLeavesTheCallersValues) {
  host::SelectNothing();
  Answer a = Ask(Frame("P"), 99);
  EXPECT_EQ(a.result, kFalse);
  EXPECT_TRUE(a.frame == Frame("P"));
  EXPECT_EQ(a.index, 99);
  // An empty layout selection leaves them alone too.
  SelectFrames({});
  a = Ask(Frame("P"), 99);
  EXPECT_EQ(a.result, kFalse);
  EXPECT_TRUE(a.frame == Frame("P"));
  EXPECT_EQ(a.index, 99);
}

struct TextCase {
  const char* name;
  const char* story;
  TextIndex start, end;
  const char* frame;  // null: gNull
  int32 index;
};

TEST_F(SelectionSuiteTest, TextSelectionAnswersTheFrameHoldingItAndTheRangeStart) {
  const TextCase cases[] = {
      {"caret at 57", "s1", 57, 57, "A", 57},
      {"range 10 to 20", "s1", 10, 20, "A", 10},
      {"caret at the story's end", "s1", 80, 80, "A", 80},
      {"range in the first threaded frame", "s2", 5, 30, "B", 5},
      {"caret in the second threaded frame", "s2", 30, 30, "C", 30},
      {"range across two threaded frames", "s2", 25, 35, nullptr, 0},
  };
  for (const TextCase& c : cases) {
    SelectText(c.story, c.start, c.end);
    Answer a = Ask();
    EXPECT_EQ(a.result, kTrue) << c.name;
    EXPECT_TRUE(a.frame == (c.frame ? Frame(c.frame) : UIDRef::gNull)) << c.name;
    EXPECT_EQ(a.index, c.index) << c.name;
    EXPECT_EQ(host::DescribeHeldReferences(), "") << c.name;
  }
}

TEST_F(SelectionSuiteTest, TextOfAStoryWithoutFramesFindsNothing) {
  UID lone = doc->NewStory("lone", L"no frame shows this");
  std::string error;
  ASSERT_TRUE(host::SelectText(doc, lone, 3, 3, error)) << error;
  Answer a = Ask();
  EXPECT_EQ(a.result, kFalse);
  EXPECT_TRUE(a.frame == UIDRef::gNull);
  EXPECT_EQ(a.index, 0);
}

TEST_F(SelectionSuiteTest, ConcreteBossWithoutItsTargetEndsTheSearchWritingNothing) {
  AddTestBosses();
  Select(ISelectionManager::kLayout, {kBareSelectionBoss});
  Answer a = Ask(Frame("P"), 99);
  EXPECT_EQ(a.result, kTrue);
  EXPECT_TRUE(a.frame == Frame("P"));
  EXPECT_EQ(a.index, 99);
}

struct OrderCase {
  const char* name;
  std::vector<ClassID> bosses;  // in the order the integrator lists them
  const char* frame;            // null: the caller's gNull
  int32 index;
};

// The layout selection holds frame A. The last boss listed is asked first;
// one that finds nothing (text, or the base) hands on to the one before it.
TEST_F(SelectionSuiteTest, ConcreteBossesAreAskedFromLastToFirstUntilOneAnswers) {
  AddTestBosses();
  const OrderCase cases[] = {
      {"bare boss last: it ends the search",
       {kLayoutSelectionBoss, kBareSelectionBoss},
       nullptr,
       0},
      {"bare boss first: never asked", {kBareSelectionBoss, kLayoutSelectionBoss}, "A", -1},
      {"text finds nothing, layout answers", {kLayoutSelectionBoss, kTextSelectionBoss}, "A", -1},
      {"the base answers false, layout answers",
       {kLayoutSelectionBoss, kOtherSelectionBoss},
       "A",
       -1},
      {"only kinds that find nothing", {kOtherSelectionBoss, kTextSelectionBoss}, nullptr, 0},
  };
  for (const OrderCase& c : cases) {
    Select(ISelectionManager::kLayout, c.bosses);
    Answer a = Ask();
    EXPECT_EQ(a.result, c.frame != nullptr || c.bosses.back() == kBareSelectionBoss) << c.name;
    EXPECT_TRUE(a.frame == (c.frame ? Frame(c.frame) : UIDRef::gNull)) << c.name;
    EXPECT_EQ(a.index, c.index) << c.name;
    EXPECT_EQ(host::DescribeHeldReferences(), "") << c.name;
  }
}

TEST_F(SelectionSuiteTest, EveryCollectionElementIsReleasedEvenAfterAnEarlyAnswer) {
  AddTestBosses();
  Select(ISelectionManager::kLayout, {kLayoutSelectionBoss, kOtherSelectionBoss, kTextSelectionBoss,
                                      kLayoutSelectionBoss, kBareSelectionBoss});
  EXPECT_EQ(Ask().result, kTrue);
  EXPECT_EQ(host::DescribeHeldReferences(), "");
  // The integrator's list holds one suite for each concrete boss that has one.
  InterfacePtr<IIntegratorTarget> integrator(GetActiveContext()->GetContextSelection(),
                                             IID_IINTEGRATORTARGET);
  std::unique_ptr<TargetSuiteCollection> suites(integrator->GetTarget(IID_IKELVOSUITE));
  ASSERT_TRUE(suites);
  EXPECT_EQ(suites->size(), 5u);
  EXPECT_EQ(host::HeldReferences().size(), 6u);  // five bosses and the manager
  for (IPMUnknown* s : *suites) s->Release();
}

TEST_F(SelectionSuiteTest, SelectionManagerCarriesTheSuiteOnlyWithThePluginsTable) {
  InterfacePtr<IKelvoSuite> suite(GetActiveContext()->GetContextSelection(), IID_IKELVOSUITE);
  EXPECT_EQ(host::BossClass(suite), kSelectionManagerBoss);
  suite.reset();
  host::ForgetPlugin(kPlugin);
  EXPECT_EQ(
      InterfacePtr<IKelvoSuite>(GetActiveContext()->GetContextSelection(), IID_IKELVOSUITE).get(),
      nullptr);
}

}  // namespace
