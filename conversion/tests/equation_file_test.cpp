// Equation files written through the host's real file streams into a
// temporary folder (with a Hangul name), and the write loop over a stream
// that fails part-way.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "conversion/EquationFile.h"
#include "testsupport/Files.h"

namespace {

// Marked as not translatable, so that the host takes the path as plain text and not as a string
// key to look up.
PMString Path(const std::wstring& path) {
  PMString s(path);
  s.SetTranslatable(kFalse);
  return s;
}

// The content goes out in the platform code page with one CR LF added after it. Line breaks inside
// the body stay as they are, be they CR, LF or both. The Hangul row expects code page 949.
TEST(EquationFile, WritesPlatformBytesThenCrLf) {
  testsupport::TempFolder folder;
  struct Case {
    const char* name;
    std::wstring content;
    std::string bytes;
  } cases[] = {
      {"empty body", L"$$", "$$\r\n"},
      {"plain", L"$x^{2}+1$", "$x^{2}+1$\r\n"},
      {"line breaks", L"$a\rb\nc\r\nd$", "$a\rb\nc\r\nd$\r\n"},
      // 한글 in code page 949: C7 D1, B1 DB.
      {"hangul", L"$\xD55C\xAE00 x$", "$\xC7\xD1\xB1\xDB x$\r\n"},
      // Outside the code page: one "?" per UTF-16 unit, as the platform renders it.
      {"outside cp949", L"$\xD83D\xDE00$", "$??$\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::wstring file = folder / (L"eqn-2019113142519_" + std::to_wstring(++n) + L".tex");
    EXPECT_TRUE(WriteEquationFile(Path(file), PMString(c.content))) << c.name;
    EXPECT_EQ(c.bytes, testsupport::ReadFile(file)) << c.name;
  }
  // "$$" and CR LF make four bytes.
  EXPECT_EQ(4u, testsupport::ReadFile(folder / L"eqn-2019113142519_1.tex").size());
  // No stream is left open, so each write gave its stream back.
  EXPECT_EQ(0, StreamUtil::OpenStreamCount());
}

// The second text is much shorter than the first. Were the file not cut to nothing when opened,
// the tail of the first formula would still follow the "$y$".
TEST(EquationFile, SecondWriteReplacesTheFirst) {
  testsupport::TempFolder folder;
  const std::wstring file = folder / L"\xC218\xC2DD.tex";  // 수식.tex
  WriteEquationFile(Path(file), PMString(L"$\\frac{a+b+c+d}{e+f+g+h}$"));
  WriteEquationFile(Path(file), PMString(L"$y$"));
  EXPECT_EQ("$y$\r\n", testsupport::ReadFile(file));
}

// WriteEquationFile does not make the folder: it answers false and leaves neither file nor folder
// behind, so the folder has to exist beforehand.
TEST(EquationFile, MissingFolderGivesNoFile) {
  testsupport::TempFolder folder;
  const std::wstring file = folder / L"Before\\eqn-1.tex";
  EXPECT_FALSE(WriteEquationFile(Path(file), PMString(L"$x$")));
  EXPECT_FALSE(testsupport::Exists(file));
  EXPECT_FALSE(testsupport::Exists(folder / L"Before"));
  EXPECT_EQ(0, StreamUtil::OpenStreamCount());
}

// A write stream that takes limit bytes and then fails, recording what is
// done to it.
class FailingStream final : public IPMStream {
 public:
  explicit FailingStream(size_t limit) : fLimit(limit) {}

  // The count begins at 1, the reference its maker holds, and Release never deletes, so a test can
  // still read the stream after the code under test has let go of it.
  int32 AddRef() const override { return ++fRefs; }
  int32 Release() const override { return --fRefs; }
  bool16 IsReading() const override { return kFalse; }
  bool16 IsWriting() const override { return kTrue; }
  StreamState GetStreamState() const override {
    ++stateQueries;
    return fState;
  }
  void SetStreamState(StreamState state) override { fState = state; }
  int64 Seek(int64 offset, SeekFromWhere from) override {
    calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(from));
    return offset;
  }
  int64 GetPosition() const override { return static_cast<int64>(written.size()); }
  // Takes bytes while the state is good and answers how many it took: with a limit of 3, a write
  // of 10 gives 3.
  int32 Write(const void* bytes, int32 count) override {
    calls.push_back("write " + std::to_string(count));
    int32 taken = 0;
    for (; taken < count && fState == kStreamStateGood; ++taken)
      Take(static_cast<const char*>(bytes)[taken]);
    return taken;
  }
  bool16 WriteByte(uint8 byte) override {
    if (fState != kStreamStateGood) {
      // Recorded so that a byte sent after the failure shows up in the expected list of calls.
      calls.push_back("byte on a failed stream");
      return kFalse;
    }
    Take(static_cast<char>(byte));
    return kTrue;
  }
  void Flush() override { calls.push_back("flush"); }
  void Close() override { calls.push_back("close"); }

  int32 Refs() const { return fRefs; }
  std::string written;
  std::vector<std::string> calls;
  mutable int stateQueries = 0;

 private:
  // The byte that reaches the limit is still kept; the state turns bad with it, and the next one
  // is refused.
  void Take(char byte) {
    written.push_back(byte);
    if (written.size() >= fLimit) fState = kStreamStateFailure;
  }
  size_t fLimit;
  StreamState fState = kStreamStateGood;
  mutable int32 fRefs = 1;
};

// Eight characters and CR LF ask for 10 bytes, of which three are taken. After the short write
// there is no second try, just the close, and the reference passed in is released although the
// result is false.
TEST(EquationFile, StreamThatFailsIsStillClosedAndReleased) {
  FailingStream stream(3);
  EXPECT_FALSE(WriteEquationToStream(&stream, PMString(L"$abcdef$")));
  EXPECT_EQ("$ab", stream.written);
  EXPECT_EQ((std::vector<std::string>{"seek 0 0", "write 10", "close"}), stream.calls);
  EXPECT_EQ(0, stream.Refs());
}

// The 12 bytes are nine ASCII characters with the two "$" among them counted as 8, two for the
// Hangul syllable, and CR LF.
TEST(EquationFile, AStreamThatStaysGoodReportsTheWholeFileWrittenInOneWrite) {
  FailingStream stream(100);
  EXPECT_TRUE(WriteEquationToStream(&stream, PMString(L"$x^{2}+\uD55C$")));
  EXPECT_EQ("$x^{2}+\xC7\xD1$\r\n", stream.written);
  EXPECT_EQ((std::vector<std::string>{"seek 0 0", "write 12", "close"}), stream.calls)
      << "one write, no flush: closing hands the bytes to the file";
  EXPECT_EQ(0, stream.Refs());
}

// Unlike WriteEquationToStream, this one neither closes nor releases: the count stays at 1 and no
// "close" is recorded, even after a write that fell short.
TEST(EquationFile, WriteStringToStreamWritesTheBytesAndTheLineEndAtOnce) {
  struct Case {
    size_t limit;
    std::string written;
  } cases[] = {
      {100, "$x$\r\n"},
      {2, "$x"},  // the stream takes what it can
  };
  for (const Case& c : cases) {
    FailingStream stream(c.limit);
    WriteStringToStream(&stream, "$x$");
    EXPECT_EQ(c.written, stream.written) << c.limit;
    EXPECT_EQ((std::vector<std::string>{"seek 0 0", "write 5"}), stream.calls) << c.limit;
    EXPECT_EQ(1, stream.Refs()) << "the caller keeps its reference";
  }
  // A null stream has to be accepted; the check is simply that the call returns.
  WriteStringToStream(nullptr, "$x$");
}

// The host's file stream writes what it is given when it is closed: many
// equations' files come out byte for byte as written one byte at a time
// would have made them.
TEST(EquationFile, ManyFilesComeOutByteForByte) {
  testsupport::TempFolder folder;
  for (int n = 1; n <= 50; ++n) {
    std::wstring body;
    // Every third character is a Hangul syllable, so characters and bytes differ in number, and
    // the length grows by 40 with each file up to 2000 characters in the last one.
    for (int k = 0; k < n * 40; ++k) body += static_cast<wchar_t>(k % 3 == 0 ? L'\uAC00' + k % 50 : L'a' + k % 26);
    const PMString content(L"$" + body + L"$");
    const std::wstring file = folder / (L"eqn-20261218000000_" + std::to_wstring(n) + L".tex");
    ASSERT_TRUE(WriteEquationFile(Path(file), content));
    EXPECT_EQ(testsupport::ReadFile(file), content.GetPlatformString() + "\r\n") << n;
  }
  EXPECT_EQ(0, StreamUtil::OpenStreamCount());
}

}  // namespace
