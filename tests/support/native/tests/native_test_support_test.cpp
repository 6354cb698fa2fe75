// The native tests' own helpers: temporary folders go where TMPDIR says, and
// copies for another user are reachable by that user or refused by name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "NativeTest.h"

namespace kelvo::test {
namespace {

namespace fs = std::filesystem;

// TMPDIR set to a folder for the scope, then as it was.
class TmpdirAs {
 public:
  explicit TmpdirAs(const fs::path& folder) {
    if (const char* was = std::getenv("TMPDIR")) was_ = was;
    setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TmpdirAs() {
    if (was_)
      setenv("TMPDIR", was_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> was_;
};

fs::perms ModeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(NativeTestSupport, TemporaryFoldersGoWhereTmpdirSays) {
  TempDir outer;
  TmpdirAs tmpdir(outer.path());
  fs::path made;
  {
    TempDir inner("kelvo-probe");
    made = inner.path();
    EXPECT_EQ(made.parent_path(), outer.path());
    EXPECT_EQ(made.filename().string().rfind("kelvo-probe-", 0), 0u) << made;
    EXPECT_EQ(ModeOf(made), fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(made)) << "removed with its scope";
}

TEST(NativeTestSupport, CopiesForAnotherUserAreReachableOrRefusedByName) {
  TempDir outer;
  fs::path program = outer.path() / "program", data = outer.path() / "data.txt";
  std::ofstream(program) << "#!/bin/sh\n";
  std::ofstream(data) << "words\n";
  fs::permissions(program, fs::perms::owner_all);
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(outer.path(), fs::perms::all);
  {
    TmpdirAs tmpdir(outer.path());
    ReachableCopies copies;
    EXPECT_EQ(ModeOf(copies.path()) & fs::perms::others_exec, fs::perms::others_exec);
    fs::path p = copies.Add(program), d = copies.Add(data);
    EXPECT_EQ(ReadFile(p), "#!/bin/sh\n");
    EXPECT_EQ(ModeOf(p) & (fs::perms::others_read | fs::perms::others_exec),
              fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(ModeOf(d) & (fs::perms::others_read | fs::perms::others_exec),
              fs::perms::others_read);
  }
  // Under a private folder (a home folder's mode) no copy could be reached.
  fs::path closed = outer.path() / "private";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::owner_all);
  TmpdirAs tmpdir(closed);
  try {
    ReachableCopies copies;
    ADD_FAILURE() << "copies made under a folder others cannot enter";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot pass through " + closed.string()),
              std::string::npos)
        << e.what();
  }
}

TEST(NativeTestSupport, Cp949) {
  EXPECT_EQ(ToCp949("가a"), "\xB0\xA1" "a");
  EXPECT_TRUE(FitsCp949("수식"));
  EXPECT_FALSE(FitsCp949("\xF0\x9F\x98\x80"));  // an emoji
  EXPECT_THROW(ToCp949("\xF0\x9F\x98\x80"), std::runtime_error);
}

}  // namespace
}  // namespace kelvo::test
