// A Result holds its value or its error, and taking the one it does not
// hold is told at once, with the error's reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Result.h"

namespace kelvo {
namespace {

// Second is 2, not 0, so a code lost on its way into the Error would show up as None.
enum class Code { None, First, Second };

// Refuses anything outside '0' to '9' with a layer code and both texts, and otherwise gives the
// digit's value: '7' - '0' is 7. Both returns convert to Result<int> implicitly.
Result<int> Digit(char c) {
  if (c < '0' || c > '9')
    return Error(ErrorKind::Refused, Code::Second, std::string("not a digit: ") + c,
                 "숫자가 아닙니다");
  return c - '0';
}

TEST(Result, HoldsTheValueOrTheError) {
  auto good = Digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(good.value(), 7);
  EXPECT_EQ(*good, 7);
  EXPECT_EQ(good.value_or(-1), 7);

  auto bad = Digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Refused);
  EXPECT_EQ(bad.error().As<Code>(), Code::Second);
  EXPECT_EQ(bad.error().reason, "not a digit: x");
  EXPECT_EQ(bad.error().korean, "숫자가 아닙니다");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, TakingWhatItDoesNotHoldThrowsWithTheReason) {
  auto bad = Digit('x');
  try {
    (void)bad.value();
    // Reached only when value() did not throw; without it the test would pass with neither
    // expectation in the handler run.
    FAIL() << "value() of an error returned";
  } catch (const BadResultAccess& e) {
    EXPECT_STREQ(e.what(), "no value (refused): not a digit: x");
    EXPECT_EQ(e.error().As<Code>(), Code::Second);
  }
  EXPECT_THROW((void)*bad, BadResultAccess);
  EXPECT_THROW((void)Digit('3').error(), std::logic_error);

  Result<void> failed = Error(ErrorKind::Unavailable, "database: timed out");
  EXPECT_FALSE(failed.ok());
  EXPECT_THROW(failed.value(), BadResultAccess);
  EXPECT_EQ(failed.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(failed.error().code, 0) << "no layer code unless one is given";
  Result<void> done = Ok();
  EXPECT_TRUE(done.ok());
  EXPECT_NO_THROW(done.value());
  EXPECT_THROW((void)done.error(), std::logic_error);
}

TEST(Result, MovesItsValueOutAndTakesWhatMakesOne) {
  Result<std::unique_ptr<std::string>> owned = std::make_unique<std::string>("kept");
  // std::move picks the overload of value() for temporaries, which moves the pointer out; a
  // unique_ptr could not be copied.
  std::unique_ptr<std::string> taken = std::move(owned).value();
  EXPECT_EQ(*taken, "kept");

  // A literal is not a std::string, so this goes through the converting constructor template. The
  // text has 19 characters.
  Result<std::string> text = "made from a literal";
  EXPECT_EQ(text->size(), 19u);
  Result<std::vector<int>> list = std::vector<int>{1, 2, 3};
  EXPECT_EQ(list->back(), 3);
  Error moved = Result<std::string>(Error(ErrorKind::Stopped, "stop asked")).error();
  EXPECT_EQ(moved.kind, ErrorKind::Stopped);
}

Result<std::vector<std::string>> Names() { return std::vector<std::string>{"one", "two"}; }

TEST(Result, AValueTakenFromATemporaryOutlivesIt) {
  std::string joined;
  for (const auto& name : Names().value()) joined += name;
  EXPECT_EQ(joined, "onetwo");
  // joined still holds the first pass, so this one appends to "onetwo".
  for (const auto& name : *Names()) joined += name;
  EXPECT_EQ(joined, "onetwoonetwo");
}

TEST(Result, EveryKindHasAName) {
  // The list is written by hand: a kind added to ErrorKind is tested only once it has a pair here.
  const std::pair<ErrorKind, const char*> kinds[] = {
      {ErrorKind::Refused, "refused"},         {ErrorKind::NotFound, "not found"},
      {ErrorKind::TooLarge, "too large"},      {ErrorKind::Busy, "busy"},
      {ErrorKind::Unavailable, "unavailable"}, {ErrorKind::Stopped, "stopped"},
      {ErrorKind::Internal, "internal"}};
  for (const auto& [kind, name] : kinds) EXPECT_STREQ(KindName(kind), name);
}

TEST(Result, ResultOfGivesWhatTheWorkReturnsOrOkForNothing) {
  int ran = 0;
  EXPECT_TRUE(ResultOf([&] { ++ran; }));
  // The call above left ran at 1, so work run exactly once more returns 2.
  EXPECT_EQ(ResultOf([&] { return ++ran; }).value(), 2);
  // Work that already returns a Result comes back as it is, not wrapped in a second one, so
  // error() is the lambda's own.
  auto failed = ResultOf([]() -> Result<int> { return Error(ErrorKind::Busy, "later"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason, "later");
  // ResultOf catches nothing itself: the exception must reach the boundary that called it.
  EXPECT_THROW((void)ResultOf([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

}  // namespace
}  // namespace kelvo
