// The object model: lazy construction in host memory, reference counting
// through the boss, the boss table, plug-in registration and the audit.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ObjectModel.h"
#include "host/Selection.h"
#include "runtime/ObjectRuntime.h"

namespace {

// These values must match the hex numbers spelled out in kTable and in the bad tables below. The
// tables are text, so the compiler cannot notice a mismatch.
constexpr PluginID kTestPlugin = 0x7E0000;
constexpr ClassID kWidgetBoss = 0x7E0001;
constexpr ClassID kFancyWidgetBoss = 0x7E0002;
constexpr PMIID IID_IPING = 0x7E0010;
constexpr PMIID IID_IPONG = 0x7E0011;
constexpr ImplementationID kPingImpl = 0x7E0020;
constexpr ImplementationID kPongImpl = 0x7E0021;
constexpr ImplementationID kFancyPingImpl = 0x7E0022;
constexpr ImplementationID kRefusingImpl = 0x7E0023;

// Records construction and destruction in order across all objects. The implementations append to
// it and SetUp empties it, so a test can compare the whole list.
std::vector<std::string> gLog;

class IPing : public IPMUnknown {
 public:
  // The ID that UseDefaultIID() selects. Pong implements this same C++ interface but is listed
  // under IID_IPONG, so it has to be asked for by that ID.
  enum { kDefaultIID = IID_IPING };
  virtual int32 Answer() const = 0;
};

// Fills its memory so that a host that hands out too little memory shows.
class Ping : public CPMUnknown<IPing> {
 public:
  explicit Ping(IPMUnknown* boss) : CPMUnknown<IPing>(boss) {
    std::memset(fPad, 0x5A, sizeof fPad);
    gLog.push_back("make ping");
  }
  ~Ping() override { gLog.push_back("drop ping"); }
  int32 Answer() const override { return 1; }
  char fPad[200];
};

// Differs from Ping in its answer, 2 instead of 1, which tells a test which implementation the
// boss chose. It writes nothing to gLog.
class FancyPing : public CPMUnknown<IPing> {
 public:
  explicit FancyPing(IPMUnknown* boss) : CPMUnknown<IPing>(boss) {}
  int32 Answer() const override { return 2; }
};

// Reaches its sibling while it is being built.
class Pong : public CPMUnknown<IPing> {
 public:
  explicit Pong(IPMUnknown* boss) : CPMUnknown<IPing>(boss) {
    // This query runs while Pong is still under construction, so the object model must allow a
    // nested build on the same boss. The reference taken here is given back when the constructor
    // ends.
    InterfacePtr<IPing> sibling(boss, IID_IPING);
    fSiblingFound = sibling != nullptr;
    gLog.push_back("make pong");
  }
  ~Pong() override { gLog.push_back("drop pong"); }
  int32 Answer() const override { return fSiblingFound ? 10 : 0; }
  bool fSiblingFound;
};

// The constructor always throws, so Answer is never reached. It stands for an implementation that
// is registered properly but cannot be built.
class Refusing : public CPMUnknown<IPing> {
 public:
  explicit Refusing(IPMUnknown* boss) : CPMUnknown<IPing>(boss) { throw std::runtime_error("no"); }
  int32 Answer() const override { return -1; }
};

class ObjectModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    ASSERT_EQ(host::StartSession(), kSuccess);
  }
  void TearDown() override {
    // The plug-in goes first, while the session still exists, and then the session ends. After
    // that no boss may be left, so each test has to give back every reference it took.
    host::ForgetPlugin(kTestPlugin);
    host::EndSession();
    EXPECT_EQ(host::DescribeHeldReferences(), "");
    EXPECT_EQ(host::LiveBossCount(), 0);
  }
  // What a plug-in does: its boss table, then its implementations through
  // the session's object model.
  void RegisterPlugin(const std::string& table) {
    std::string error;
    // A failed ASSERT leaves only this helper, and the calling test runs on. When several failures
    // are printed, the first one is the one to look at.
    ASSERT_TRUE(host::LoadBossTable(kTestPlugin, table, error)) << error;
    InterfacePtr<IObjectModel> model(GetExecutionContextSession(), IID_IOBJECTMODEL);
    ASSERT_TRUE(model);
    // Each entry carries the object's size and its create and destroy functions, because the host
    // supplies the memory and the factory only builds in it.
    for (const ImplementationEntry& e : {ImplementationFactory<Ping>::Entry(kPingImpl),
                                         ImplementationFactory<Pong>::Entry(kPongImpl),
                                         ImplementationFactory<FancyPing>::Entry(kFancyPingImpl),
                                         ImplementationFactory<Refusing>::Entry(kRefusingImpl)})
      ASSERT_EQ(
          model->RegisterImplementation(kTestPlugin, e.id, e.create, e.destroy, e.size, 0, 0, 0),
          kSuccess);
  }
  // The fancy class names the widget class as its parent and lists only 0x7E0010 itself, so
  // 0x7E0011 and 0x7E0012 reach it by inheritance. A parent of 0 means there is none.
  const std::string kTable =
      "# test bosses\n"
      "class 0x7E0001 0 kWidgetBoss\n"
      "impl  0x7E0001 0x7E0010 0x7E0020   # IPing -> Ping\n"
      "impl  0x7E0001 0x7E0011 0x7E0021   # IPong -> Pong\n"
      "impl  0x7E0001 0x7E0012 0x7E0023   # a constructor that throws\n"
      "class 0x7E0002 0x7E0001 kFancyWidgetBoss\n"
      "impl  0x7E0002 0x7E0010 0x7E0022\n";
};

TEST_F(ObjectModelTest, BuildsEachImplementationOnFirstQueryAndDestroysThemWithTheLastRelease) {
  RegisterPlugin(kTable);
  // Asking for IID_IUNKNOWN creates the boss without building any of its implementations, so the
  // log is still empty.
  IPMUnknown* boss = CreateObject(kWidgetBoss, IID_IUNKNOWN);
  ASSERT_TRUE(boss);
  EXPECT_TRUE(gLog.empty());
  {
    InterfacePtr<IPing> pong(boss, IID_IPONG);  // builds Pong, which builds Ping
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Answer(), 10);
    InterfacePtr<IPing> ping(pong, UseDefaultIID());  // same boss, already built
    EXPECT_EQ(ping->Answer(), 1);
    // The count belongs to the boss, not to an interface: one reference from CreateObject, one in
    // pong and one in ping make 3. The one Pong's constructor took on its sibling is already back.
    EXPECT_EQ(host::HeldReferences().at(0).count, 3);
  }
  EXPECT_EQ(gLog, (std::vector<std::string>{"make ping", "make pong"}));
  // Both smart pointers went with their block, so this is the last reference.
  boss->Release();
  // Last built, first destroyed.
  EXPECT_EQ(gLog, (std::vector<std::string>{"make ping", "make pong", "drop pong", "drop ping"}));
}

TEST_F(ObjectModelTest, ImplementationThatCannotBeBuiltIsAbsentAndTheBossLivesOn) {
  RegisterPlugin(kTable);
  // The smart pointer adopts the reference that CreateObject returns and adds none of its own,
  // which is why the count at the end of the test is 1.
  InterfacePtr<IPing> ping(static_cast<IPing*>(CreateObject(kWidgetBoss, IID_IPING)));
  ASSERT_TRUE(ping);
  // The constructor's exception must not reach the caller. The query gives null and takes no
  // reference, so the boss is not kept alive by the failed attempt.
  EXPECT_EQ(InterfacePtr<IPing>(ping, 0x7E0012).get(), nullptr);
  EXPECT_EQ(InterfacePtr<IPing>(ping, 0x7E0012).get(), nullptr);  // asked again: still nothing
  EXPECT_EQ(ping->Answer(), 1);
  EXPECT_EQ(host::HeldReferences().at(0).count, 1);
}

TEST_F(ObjectModelTest, ChildClassAnswersItsOwnImplementationFirstAndInheritsTheRest) {
  RegisterPlugin(kTable);
  InterfacePtr<IPing> fancy(static_cast<IPing*>(CreateObject(kFancyWidgetBoss, IID_IPING)));
  ASSERT_TRUE(fancy);
  // The child's own entry for 0x7E0010 is found before the parent's, so the answer is FancyPing's
  // 2 and not Ping's 1.
  EXPECT_EQ(fancy->Answer(), 2);
  InterfacePtr<IPing> inherited(fancy, IID_IPONG);
  ASSERT_TRUE(inherited);
  // An inherited implementation still sits on the boss that was created, so the class reported is
  // the child, not the parent whose table entry was used.
  EXPECT_EQ(host::BossClass(inherited), kFancyWidgetBoss);
  // Neither the class nor its parent carries this ID, so the search ends in null.
  EXPECT_EQ(InterfacePtr<IPMUnknown>(fancy, 0x7E00FF).get(), nullptr);
}

TEST_F(ObjectModelTest, AuditListsWhatIsStillHeldUntilItIsReleased) {
  RegisterPlugin(kTable);
  IPMUnknown* leaked = CreateObject(kWidgetBoss, IID_IPING);
  // With the reference from CreateObject this makes 2, and both Release calls below are needed
  // before the audit is empty.
  leaked->AddRef();
  std::vector<host::HeldReference> held = host::HeldReferences();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].boss, kWidgetBoss);
  EXPECT_EQ(held[0].className, "kWidgetBoss");
  EXPECT_EQ(held[0].count, 2);
  EXPECT_NE(host::DescribeHeldReferences().find("kWidgetBoss (0x7E0001): 2 references held"),
            std::string::npos)
      << host::DescribeHeldReferences();
  leaked->Release();
  leaked->Release();
  EXPECT_EQ(host::DescribeHeldReferences(), "");
}

TEST_F(ObjectModelTest, SessionObjectsAreOwnedNotHeld) {
  // The session's own bosses have existed since SetUp, yet the audit lists none of them. One
  // appears only when somebody holds a reference besides its owner's.
  EXPECT_EQ(host::DescribeHeldReferences(), "");
  InterfacePtr<ITextUtils> utils(static_cast<ITextUtils*>(UtilsBoss::QueryUtils(IID_ITEXTUTILS)));
  ASSERT_TRUE(utils);
  EXPECT_EQ(host::HeldReferences().size(), 1u);
  // forget() hands out the pointer without releasing it, so the next Release is the one that
  // balances QueryUtils.
  ITextUtils* raw = utils.forget();
  raw->Release();
  EXPECT_TRUE(host::HeldReferences().empty());
  // A stray release of an owned object keeps it for its owner, and the
  // audit reports it.
  raw->Release();
  EXPECT_EQ(host::LiveBossCount(), 4);
  EXPECT_EQ(host::DescribeHeldReferences(),
            "kUtilsBoss (0xB32): released more often than referenced\n");
  // Without this the fault would stay in the audit text, and the check for an empty text in
  // TearDown would fail.
  host::ClearReferenceFaults();
  InterfacePtr<ITextUtils> again(static_cast<ITextUtils*>(UtilsBoss::QueryUtils(IID_ITEXTUTILS)));
  EXPECT_TRUE(again);
}

TEST_F(ObjectModelTest, InterfacePtrReleasesOnEveryPath) {
  RegisterPlugin(kTable);
  InterfacePtr<IPing> a(static_cast<IPing*>(CreateObject(kWidgetBoss, IID_IPING)));
  {
    InterfacePtr<IPing> copy(a);
    InterfacePtr<IPing> moved(std::move(copy));
    EXPECT_EQ(copy.get(), nullptr);
    InterfacePtr<IPing> assigned;
    assigned = moved;
    // The boss is held by a, moved and assigned. The reference in copy passed to moved and was not
    // doubled, so the count is 3 and not 4.
    EXPECT_EQ(host::HeldReferences().at(0).count, 3);
  }
  EXPECT_EQ(host::HeldReferences().at(0).count, 1);
  IPing* raw = a.forget();
  EXPECT_EQ(host::HeldReferences().at(0).count, 1);
  // reset(raw) takes back the reference that forget() gave out without adding one. The empty
  // reset() then drops the last one, and the boss is destroyed.
  a.reset(raw);
  a.reset();
  EXPECT_EQ(host::LiveBossCount(), 4);  // the session's own four
}

TEST_F(ObjectModelTest, RegistrationThroughTheSessionRefusesWhatCannotBeRegistered) {
  InterfacePtr<IObjectModel> model(GetExecutionContextSession(), IID_IOBJECTMODEL);
  ASSERT_TRUE(model);
  auto e = ImplementationFactory<Ping>::Entry(kPingImpl);
  // This registration has to succeed, so that the repeat below has something to clash with.
  EXPECT_EQ(model->RegisterImplementation(kTestPlugin, e.id, e.create, e.destroy, e.size, 0, 0, 0),
            kSuccess);
  EXPECT_TRUE(model->IsImplementationRegistered(kPingImpl));
  // The same ID twice, a missing function, no plug-in, the host's own ID.
  EXPECT_NE(model->RegisterImplementation(kTestPlugin, e.id, e.create, e.destroy, e.size, 0, 0, 0),
            kSuccess);
  EXPECT_NE(
      model->RegisterImplementation(kTestPlugin, kPongImpl, nullptr, e.destroy, e.size, 0, 0, 0),
      kSuccess);
  EXPECT_NE(model->RegisterImplementation(kInvalidPlugin, kPongImpl, e.create, e.destroy, e.size, 0,
                                          0, 0),
            kSuccess);
  EXPECT_NE(
      model->RegisterImplementation(kHostPluginID, kPongImpl, e.create, e.destroy, e.size, 0, 0, 0),
      kSuccess);
  // None of the refused calls that used kPongImpl may leave it registered.
  EXPECT_FALSE(model->IsImplementationRegistered(kPongImpl));
  // A factory given no memory makes nothing.
  EXPECT_EQ(e.create(nullptr, GetExecutionContextSession()), nullptr);
}

TEST_F(ObjectModelTest, ForgettingAPluginDestroysItsObjectsOnLiveHostBosses) {
  // The plug-in puts Ping on a host boss that outlives the plug-in.
  RegisterPlugin(kTable + "impl 0xB33 0x7E0010 0x7E0020\n");
  IActiveContext* context = GetActiveContext();
  ASSERT_TRUE(context);
  // A borrowed pointer: the test does not release it, and each InterfacePtr made from it takes its
  // own reference.
  IPMUnknown* manager = context->GetContextSelection();
  {
    InterfacePtr<IPing> ping(manager, IID_IPING);
    ASSERT_TRUE(ping);
  }
  // The ping pointer is already gone, but its object lives on with the host boss. It must be
  // destroyed at this point, while the plug-in's destroy function can still be called.
  host::ForgetPlugin(kTestPlugin);
  EXPECT_EQ(gLog, (std::vector<std::string>{"make ping", "drop ping"}));
  EXPECT_EQ(InterfacePtr<IPing>(manager, IID_IPING).get(), nullptr);
  EXPECT_FALSE(host::IsClassDefined(kWidgetBoss));
  // Its IDs are free again.
  RegisterPlugin(kTable);
}

TEST_F(ObjectModelTest, NoSessionMeansNothingToRegisterWith) {
  host::EndSession();
  EXPECT_EQ(GetExecutionContextSession(), nullptr);
  EXPECT_EQ(GetActiveContext(), nullptr);
  EXPECT_EQ(UtilsBoss::QueryUtils(IID_ITEXTUTILS), nullptr);
  EXPECT_EQ(host::StartSession(), kSuccess);
  EXPECT_NE(host::StartSession(), kSuccess);  // one at a time
}

// The message only has to occur somewhere in the error, so it may be shorter than the full text,
// as with "bad implementation ID".
struct BadTable {
  const char* text;
  const char* message;
};

TEST_F(ObjectModelTest, BadBossTablesAreRefusedWithTheLineAndLeaveNothingBehind) {
  // Zero is accepted as a parent but not as an interface ID, and 0x1FFFFFFFF, 33 bits wide, is too
  // large for an implementation ID. The last case clashes with an interface of a host boss rather
  // than with a line of its own table.
  const BadTable cases[] = {
      {"class 0x7E0001 0 A\nbogus 1 2 3\n", "line 2: unknown declaration 'bogus'"},
      {"class 0x7E0001 0\n", "line 1: expected 'class BOSS PARENT NAME'"},
      {"impl 0x7E0001 0x7E0010\n", "line 1: expected 'impl BOSS IID IMPL'"},
      {"class zz 0 A\n", "line 1: bad boss class ID 'zz'"},
      {"class 0x7E0001 0 A\nimpl 0x7E0001 0 5\n", "line 2: bad interface ID '0'"},
      {"class 0x7E0001 0 A\nimpl 0x7E0001 7 0x1FFFFFFFF\n", "line 2: bad implementation ID"},
      {"impl 0x7E0009 7 8\n", "line 1: boss class 0x7E0009 is not defined"},
      {"class 0x7E0001 0x7E0009 A\n", "line 1: parent class 0x7E0009 is not defined"},
      {"class 0x7E0001 0 A\nclass 0x7E0001 0 B\n",
       "line 2: boss class 0x7E0001 is already defined"},
      {"class 0x7E0001 0 A\nimpl 0x7E0001 7 8\nimpl 0x7E0001 7 9\n",
       "line 3: boss class 0x7E0001 already carries interface 0x7"},
      {"class 0x7E0001 0 A\nimpl 0xB33 0x182 8\n",
       "line 2: boss class 0xB33 already carries interface 0x182"},
  };
  for (const BadTable& c : cases) {
    std::string error;
    EXPECT_FALSE(host::LoadBossTable(kTestPlugin, c.text, error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
    // Several tables define this class correctly before their bad line. A failed load must undo
    // that, or the next case would stop at "already defined" instead of its own error.
    EXPECT_FALSE(host::IsClassDefined(kWidgetBoss)) << c.text;
  }
}

}  // namespace
