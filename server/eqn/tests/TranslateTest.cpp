/*
 * Checks that broken scripts still give TeX whose braces balance: the depth never goes negative
 * and ends at zero.
 */
#include "eqn/Translate.h"

#include <gtest/gtest.h>

namespace {

using kelvo::eqn::ToTex;

TEST(Translate, BracesAlwaysBalance) {
  for (const char* s : {"g{circ{f RIGHT )", "}}a{", "{{{"}) {
    std::string tex = ToTex(s);
    int depth = 0;
    for (char c : tex) {
      if (c == '{') ++depth;
      if (c == '}') ASSERT_GT(depth--, 0) << s;
    }
    EXPECT_EQ(depth, 0) << s;
  }
}

}  // namespace
