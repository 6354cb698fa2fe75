/*
 * Writes through file-backed streams into a temporary folder and compares the bytes that end up on
 * disk. A typical test opens a stream, writes, releases it and only then reads the file, because
 * the last release is what closes and flushes it. Open fills in the remaining arguments of the
 * creating call, so a test usually names just a path.
 */
#include <gtest/gtest.h>

#include "host/Streams.h"
#include "testsupport/Files.h"

namespace {

IPMStream* Open(const std::wstring& path, uint32 mode = 10) {
  return StreamUtil::CreateFileStreamWriteLazy(IDFile(path), mode, 0x3F3F3F3F, 0x3F3F3F3F);
}

TEST(FileStream, WritesBytesAndReplacesAnExistingFile) {
  testsupport::TempFolder temp;
  std::wstring path = temp / L"eqn.tex";
  int32 before = StreamUtil::OpenStreamCount();
  IPMStream* s = Open(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(StreamUtil::OpenStreamCount(), before + 1);
  EXPECT_TRUE(s->IsWriting());
  EXPECT_EQ(s->Seek(0, kSeekFromStart), 0);
  // Where char is signed, 0xC7 is a negative value; the cast hands it over as the byte 199. The
  // stream has to pass such bytes on unconverted.
  for (char c : std::string("$x+\xC7\xD1$")) {
    ASSERT_EQ(s->GetStreamState(), kStreamStateGood);
    s->WriteByte(static_cast<uint8>(c));
  }
  EXPECT_EQ(s->Write("\r\n", 2), 2);
  s->Flush();
  s->Close();
  s->Release();
  EXPECT_EQ(StreamUtil::OpenStreamCount(), before);
  EXPECT_EQ(testsupport::ReadFile(path), "$x+\xC7\xD1$\r\n");

  // The first stream left 8 bytes and this one writes 2, so a remainder of the old content would
  // show.
  s = Open(path);
  ASSERT_NE(s, nullptr);
  s->Write("$$", 2);
  s->Release();  // the last release closes and flushes
  EXPECT_EQ(testsupport::ReadFile(path), "$$");
}

TEST(FileStream, LargeWritesArriveWhole) {
  testsupport::TempFolder temp;
  std::string big(100000, 'a');
  // Every seventh byte becomes a digit (0 at index 0, 7 at 7, 4 at 14), so a lost or shifted block
  // is noticed.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('0' + i % 10);
  IPMStream* s = Open(temp / L"big");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Write(big.data(), 1), 1);
  EXPECT_EQ(s->Write(big.data() + 1, static_cast<int32>(big.size() - 1)),
            static_cast<int32>(big.size() - 1));
  EXPECT_EQ(s->GetPosition(), static_cast<int64>(big.size()));
  s->Release();
  EXPECT_EQ(testsupport::ReadFile(temp / L"big"), big);
}

TEST(FileStream, NoStreamWhereNoFileCanBe) {
  testsupport::TempFolder temp;
  EXPECT_EQ(Open(temp / L"missing\\eqn.tex"), nullptr);
  // The refused open must not have created the folder on the way.
  EXPECT_FALSE(testsupport::Exists(temp / L"missing"));
  EXPECT_EQ(Open(temp.Path()), nullptr);  // a folder
  EXPECT_EQ(StreamUtil::CreateFileStreamWriteLazy(IDFile()), nullptr);
  EXPECT_EQ(Open(temp / L"read-only-mode", kOpenIn), nullptr);
}

TEST(FileStream, SeekRewritesAndAppendKeeps) {
  testsupport::TempFolder temp;
  std::wstring path = temp / L"f";
  IPMStream* s = Open(path);
  s->Write("hello", 5);
  EXPECT_EQ(s->Seek(0, kSeekFromStart), 0);
  s->Write("J", 1);
  s->Release();
  EXPECT_EQ(testsupport::ReadFile(path), "Jello");

  s = Open(path, kOpenOut | kOpenApp);
  ASSERT_NE(s, nullptr);
  s->Write("!", 1);
  s->Release();
  EXPECT_EQ(testsupport::ReadFile(path), "Jello!");
}

TEST(FileStream, AClosedStreamWritesNothing) {
  testsupport::TempFolder temp;
  IPMStream* s = Open(temp / L"c");
  s->Write("a", 1);
  // Close ends the writing but not the ownership: the reference still needs its Release.
  s->Close();
  EXPECT_NE(s->GetStreamState(), kStreamStateGood);
  EXPECT_EQ(s->Write("b", 1), 0);
  s->Flush();
  s->Release();
  EXPECT_EQ(testsupport::ReadFile(temp / L"c"), "a");
}

}  // namespace
