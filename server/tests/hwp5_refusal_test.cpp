// What the HWP 5.0 reader refuses, and how: files of other formats,
// protected documents, and hostile files, each broken in one place. Each
// is a clear refusal with its kind and a reason naming the place; none
// crashes or reads outside its bytes (the sanitizer build shows that).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "CompoundFile.h"
#include "Hwp5Document.h"
#include "Hwp5Fixtures.h"
#include "Hwp5Model.h"
#include "NativeTest.h"
#include "Sections.h"

namespace kelvo::hwp5::test {
namespace {

Para P(const std::string& text) { return Para{0, {T(text)}, {}}; }

// A minimal document that reads without trouble, so a case that alters one thing in it is refused
// for that one thing.
DocumentWriter Simple(uint32_t flags = kFlagCompressed) {
  DocumentWriter w;
  w.flags = flags;
  w.sections = {SectionOf({P("본문")})};
  return w;
}

// A document with Section0 in big sectors: stored and larger than 4096 bytes.
DocumentWriter WithBigSection() {
  // Streams under 4096 bytes live in the mini stream, with a chain of its own. Compression is off,
  // because these repetitive paragraphs could shrink below that size and the cases that edit the
  // FAT would then miss the section.
  DocumentWriter w;
  w.flags = 0;
  Paras paras;
  for (int i = 0; i < 60; ++i) paras.push_back(P("문단 " + std::to_string(i)));
  w.sections = {SectionOf(paras)};
  return w;
}

// bytes is a function, so each file is built when its case runs. Refusal::None marks a case that
// Check must not get, and reasonHas is a part of the expected reason, not the whole of it.
struct Case {
  const char* what;
  std::function<std::string()> bytes;
  Refusal refusal;
  std::string reasonHas;
  Limits limits = {};
};

// The first check is fatal, because the two after it look at an error that a successful read does
// not have.
void Check(const Case& c) {
  auto r = ReadHwp5(c.bytes(), c.limits);
  ASSERT_FALSE(r.ok()) << c.what << ": read, not refused as " << RefusalName(c.refusal);
  EXPECT_EQ(RefusalName(RefusalOf(r)), RefusalName(c.refusal))
      << c.what << ": " << r.error().reason;
  EXPECT_NE(r.error().reason.find(c.reasonHas), std::string::npos)
      << c.what << ": the reason is \"" << r.error().reason << "\"";
}

TEST(Hwp5Refusal, FilesOfOtherFormats) {
  // The text case expects the first eight bytes in hexadecimal: "just som" is 6A 75 73 74 20 73 6F
  // 6D. An unknown format is thus shown by its opening bytes, while ZIP, XML and the envelope are
  // recognised.
  const Case cases[] = {
      {"empty", [] { return std::string(); }, Refusal::NotCompoundFile, "empty"},
      {"text", [] { return std::string("just some text"); }, Refusal::NotCompoundFile, "6A75737420736F6D"},
      {"a ZIP package", [] { return std::string("PK\x03\x04rest of a zip"); }, Refusal::NotCompoundFile, "ZIP"},
      {"HML", [] { return std::string("\xEF\xBB\xBF<?xml version=\"1.0\"?><HWPML/>"); }, Refusal::NotCompoundFile, "XML"},
      {"an envelope", [] { return std::string("<SOME_DRM_WRAPPER>\x04\xBF\xCFM\x8C"); }, Refusal::Envelope, "<SOME_DRM_WRAPPER>"},
      {"the 3.x format", [] { return std::string("HWP Document File V3.00 \x1A\x01\x02\x03\x04\x05"); }, Refusal::Hwp3, "3.x"},
      {"a compound file that ends in its header", [] { return Simple().Bytes().substr(0, 300); }, Refusal::Truncated, "header"},
      {"another program's compound file",
       [] {
         // A sound container with foreign content: it passes the compound-file checks and fails at
         // the first stream an HWP document must have.
         CompoundFileWriter w;
         w.AddStream("WordDocument", std::string(100, 'w'));
         return w.Write().bytes;
       },
       Refusal::NoFileHeader, "no FileHeader"},
      {"a FileHeader without the signature",
       [] {
         DocumentWriter w = Simple();
         w.fileHeader = std::string(256, 'x');
         return w.Bytes();
       },
       Refusal::NotHwp5, "signature"},
      {"a FileHeader of 20 bytes",
       [] {
         DocumentWriter w = Simple();
         w.fileHeader = "HWP Document File";
         return w.Bytes();
       },
       Refusal::NotHwp5, "signature"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Hwp5Refusal, ProtectedDocuments) {
  // The contents stay readable in all of these; just the flags differ, so the refusal must come
  // from the FileHeader and not from a failed attempt to read the body. The shift binds tighter
  // than the bar, so 1u << 10 is bit 10 added to the compressed flag.
  const Case cases[] = {
      {"a password", [] { return Simple(kFlagCompressed | kFlagPassword).Bytes(); }, Refusal::Password, "password"},
      {"a distribution document", [] { return Simple(kFlagCompressed | kFlagDistribution).Bytes(); },
       Refusal::Distribution, "restricted copying"},
      {"DRM", [] { return Simple(kFlagCompressed | kFlagDrm).Bytes(); }, Refusal::Drm, "DRM"},
      {"certificate DRM", [] { return Simple(kFlagCompressed | 1u << 10).Bytes(); }, Refusal::Drm, "certificate"},
      {"certificate encryption", [] { return Simple(kFlagCompressed | 1u << 8).Bytes(); }, Refusal::Drm, "certificate"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Hwp5Refusal, BrokenCompoundFiles) {
  const Case cases[] = {
      {"a FAT loop in a stream",
       [] {
         CompoundImage img = WithBigSection().Image();
         // Guards the premise: in the mini stream the start would be a mini sector number, and
         // SetFat would change the chain of something else.
         EXPECT_FALSE(img.inMiniStream.at("BodyText/Section0"));
         uint32_t s = img.startOf.at("BodyText/Section0");
         // The section's sectors lie one after another, so the chain now runs s, s+1, s+2, s+3,
         // s+1 and so on without end. A stream of more than 4096 bytes takes at least nine sectors
         // of 512, so s+3 belongs to it.
         img.SetFat(s + 3, s + 1);
         return img.bytes;
       },
       Refusal::Damaged, "the sector chain of the stream BodyText/Section0 loops"},
      {"a FAT entry pointing at itself",
       [] {
         CompoundImage img = WithBigSection().Image();
         uint32_t s = img.startOf.at("BodyText/Section0");
         // The shortest loop: the first sector is its own successor.
         img.SetFat(s, s);
         return img.bytes;
       },
       Refusal::Damaged, "loops at sector"},
      {"a loop in the directory's chain",
       [] {
         CompoundImage img = Simple().Image();
         // A directory entry takes 128 bytes, four to a sector. The root, FileHeader, DocInfo,
         // BodyText and Section0 already make five, so the directory has a second sector, and that
         // one now leads back to the first.
         img.SetFat(img.directoryStart + 1, img.directoryStart);
         return img.bytes;
       },
       Refusal::Damaged, "the sector chain of the directory loops"},
      {"a mini FAT loop",
       [] {
         // Uncompressed, so that the four added shapes really make DocInfo longer instead of being
         // packed away.
         DocumentWriter w = Simple(0);
         for (int i = 0; i < 4; ++i) w.info.ParaShape(0, 0, 0);  // DocInfo of five mini sectors
         CompoundImage img = w.Image();
         EXPECT_TRUE(img.inMiniStream.at("DocInfo"));
         uint32_t s = img.startOf.at("DocInfo");
         // The third mini sector leads back to the first, although two more should follow.
         img.SetMiniFat(s + 2, s);
         return img.bytes;
       },
       Refusal::Damaged, "the mini sector chain of the stream DocInfo loops"},
      {"two streams sharing sectors",
       [] {
         DocumentWriter w = WithBigSection();
         // With 5000 bytes, above the limit of 4096, the picture is in big sectors like the
         // section; both starts then number the same kind of sector.
         w.binStreams = {{"BIN0001.png", std::string(5000, 'p')}};
         w.info.EmbeddedItem(1, "png", 2);
         // The second part adds a paragraph that shows the picture. A picture that nothing shows
         // is not looked for, and the shared sectors would go unnoticed.
         w.sections = {w.sections[0] + SectionOf({Para{0, {PicturePiece(1)}, {}}})};
         CompoundImage img = w.Image();
         // Both streams now begin at the section's first sector.
         img.SetStart("BinData/BIN0001.png", img.startOf.at("BodyText/Section0"));
         return img.bytes;
       },
       Refusal::None, ""},  // the picture's data is broken, the document is read: see below
      {"a sibling cycle in the directory",
       [] {
         CompoundImage img = Simple().Image();
         int a = img.entryOf.at("DocInfo"), b = img.entryOf.at("FileHeader");
         // SetLinks takes the left sibling, the right sibling and the child. Entry a has b on its
         // right and b has a on its left, so a walk along the siblings returns to where it began.
         img.SetLinks(a, kNoEntry, static_cast<uint32_t>(b), kNoEntry);
         img.SetLinks(b, static_cast<uint32_t>(a), kNoEntry, kNoEntry);
         return img.bytes;
       },
       Refusal::Damaged, "is reached twice"},
      {"a storage that is its own child",
       [] {
         CompoundImage img = Simple().Image();
         int body = img.entryOf.at("BodyText");
         // The loop now goes down through the child link, so a walk that watched the siblings
         // alone would descend for ever.
         img.SetLinks(body, kNoEntry, kNoEntry, static_cast<uint32_t>(body));
         return img.bytes;
       },
       Refusal::Damaged, "is reached twice"},
      {"a link past the directory",
       [] {
         CompoundImage img = Simple().Image();
         // The child link keeps its proper value, which leaves the left link to 5000 as the one
         // fault.
         img.SetLinks(img.entryOf.at("BodyText"), 5000, kNoEntry, img.entryOf.at("BodyText/Section0"));
         return img.bytes;
       },
       Refusal::Damaged, "directory entry 5000 is named"},
      {"a declared size beyond the whole file",
       [] {
         CompoundImage img = WithBigSection().Image();
         // 0xFFFFFF00 is the 4294967040 of the expected reason. The size is compared with the
         // whole file, which makes this Truncated and not Damaged.
         img.SetDeclaredSize("BodyText/Section0", 0xFFFFFF00u);
         return img.bytes;
       },
       Refusal::Truncated, "declares 4294967040 bytes, more than the whole file"},
      {"a declared size longer than its chain",
       [] {
         DocumentWriter w = WithBigSection();
         // These bytes make the file long enough for the larger size declared below; without them
         // that size could exceed the whole file and be refused as Truncated.
         w.binStreams = {{"BIN0001.png", std::string(6000, 'p')}};  // sectors after the section's
         CompoundImage img = w.Image();
         uint32_t size = static_cast<uint32_t>(w.sections[0].size());
         // Two sectors more than the data. The last sector of the chain has at most 511 spare
         // bytes, so 1024 more cannot fit in it.
         img.SetDeclaredSize("BodyText/Section0", size + 1024);
         return img.bytes;
       },
       Refusal::Damaged, "ends after"},
      {"a file cut short",
       [] {
         std::string b = WithBigSection().Bytes();
         return b.substr(0, b.size() / 2);
       },
       Refusal::Truncated, "beyond the end of the file"},
      {"more allocation table sectors than the file has",
       [] {
         CompoundImage img = Simple().Image();
         // Offset 44 of the header holds the number of FAT sectors. It is to be checked against
         // the file's size before a table of that many sectors is read.
         img.SetHeader32(44, 100000);
         return img.bytes;
       },
       Refusal::Truncated, "100000 allocation table sectors"},
      {"a list of FAT sectors that loops",
       [] {
         // More FAT sectors than the header lists, the rest in list
         // sectors: the first list sector names itself as the next.
         DocumentWriter w = Simple();
         // The stream is long enough to lend one of its sectors as a forged list sector without
         // touching the rest of the document.
         w.binStreams = {{"BIN0001.bin", std::string(200000, 'p')}};
         CompoundImage img = w.Image();
         uint32_t x = img.startOf.at("BinData/BIN0001.bin") + 5;
         // A list sector of 512 bytes holds 127 FAT sector numbers and, at offset 508, the number
         // of the next list sector, here x itself.
         PutLe32(img.bytes, CompoundImage::SectorOffset(x) + 508, x);
         // The header has room for 109 FAT sector numbers, and two list sectors add 127 each: 363
         // in all. Offset 72 then holds the number of list sectors and offset 68 the first one, so
         // the reader has reason to follow the list a second time.
         img.SetHeader32(44, 109 + 127 * 2);
         img.SetHeader32(72, 2);
         img.SetHeader32(68, x);
         return img.bytes;
       },
       Refusal::Damaged, "list of allocation table sectors loops"},
      {"storages nested 200 deep",
       [] {
         DocumentWriter w = Simple();
         CompoundFileWriter files = w.Files();
         std::string path = "S";
         // The path names 201 storages, one inside the other, far beyond the 32 allowed.
         for (int i = 0; i < 200; ++i) path += "/S";
         files.AddStream(path + "/x", "x");
         return files.Write().bytes;
       },
       Refusal::Damaged, "storages are nested more than 32 deep"},
      {"an unknown sector size",
       [] {
         CompoundImage img = Simple().Image();
         // Byte 30 holds the sector size as a power of two. The format has 9 (512 bytes) and 12
         // (4096 bytes); 10 would mean 1024.
         img.bytes[30] = 10;
         return img.bytes;
       },
       Refusal::Damaged, "not a valid combination"},
  };
  for (const auto& c : cases)
    if (c.refusal != Refusal::None) Check(c);
  // Sectors that two streams claim: the picture's bytes cannot be had, and
  // the picture says so; the body was read first and is kept.
  auto r = ReadHwp5(cases[4].bytes());
  // The index 4 above picks the case of two streams sharing sectors by its position, so a case put
  // in before it shifts the index.
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_NE(r->binItems[0].problem.find("belongs to another part of the file"), std::string::npos)
      << r->binItems[0].problem;
}

// Takes the section as raw record bytes, sound or not. The container and DocInfo around it stay
// sound, so what is refused is the section.
std::string WithSection(const std::string& section, uint32_t flags = kFlagCompressed) {
  DocumentWriter w;
  w.flags = flags;
  w.sections = {section};
  return w.Bytes();
}

TEST(Hwp5Refusal, BrokenStreams) {
  // Two sound paragraphs stand before the fault in the first cases, so the reader has to get past
  // good records and name the offset of the bad one.
  const std::string good = SectionOf({P("앞"), P("뒤")});
  // The first record has a header of 4 bytes and declares 24; cut to 20 bytes, it brings 16 of
  // them. The second uses the size 0xFFF to announce a long size of 1u << 30, the 1073741824 of
  // the expected reason, with nothing behind it.
  std::vector<Case> cases = {
      {"a record whose size runs past its stream",
       [good] { return WithSection(good + RecordBytes(tags::ParaHeader, 0, std::string(24, '\0')).substr(0, 20)); },
       Refusal::Damaged, "BodyText/Section0, the record at offset"},
      {"a long size past the stream",
       [good] { return WithSection(good + Data().U32(tags::ParaText | 0xFFFu << 20).U32(1u << 30).bytes()); },
       Refusal::Damaged, "declares 1073741824 bytes, but only 0 remain"},
      {"a record header cut in two", [good] { return WithSection(good + "\x42\x00"); },
       Refusal::Damaged, "too few for a record header"},
      {"PARA_TEXT with an odd byte count",
       [] {
         Records r;
         r.Add(tags::ParaHeader, 0, std::string(24, '\0'));
         // Two units of two bytes and one byte more make five.
         r.Add(tags::ParaText, 1, Data().U16('a').U16(13).U8(0));
         return WithSection(r.bytes());
       },
       Refusal::Damaged, "holds 5 bytes of text, an odd number"},
      {"a control character cut off by the end of the text",
       [] {
         Records r;
         r.Add(tags::ParaHeader, 0, std::string(24, '\0'));
         // Unit 0 is the letter and unit 1 the control character, which would reach to unit 8; the
         // text ends after unit 3.
         r.Add(tags::ParaText, 1, Data().U16('a').U16(11).U16(0x6571).U16(0x6465));
         return WithSection(r.bytes());
       },
       Refusal::Damaged, "control character 11 at unit 1 takes eight units"},
      {"a paragraph header too short",
       [] {
         Records r;
         r.Add(tags::ParaHeader, 0, std::string(6, '\0'));
         return WithSection(r.bytes());
       },
       Refusal::Damaged, "paragraph header of 6 bytes"},
      {"an equation whose script runs past its record",
       [] {
         Records r;
         r.Add(tags::ParaHeader, 0, std::string(24, '\0'));
         r.Add(tags::CtrlHeader, 1, Data().Id("eqed").U32(0));
         // The script declares 500 units and three follow.
         r.Add(tags::EqEdit, 2, Data().U32(0).U16(500).Units(u"abc"));
         return WithSection(r.bytes());
       },
       Refusal::Damaged, "the equation's script runs past the record"},
      {"a control header without an id",
       [] {
         Records r;
         r.Add(tags::ParaHeader, 0, std::string(24, '\0'));
         // A control id has four bytes, and this record has two.
         r.Add(tags::CtrlHeader, 1, "ab");
         return WithSection(r.bytes());
       },
       Refusal::Damaged, "without a control id"},
      {"a deflate stream that never ends",
       [good] {
         DocumentWriter w;
         w.sections = {good};
         CompoundFileWriter files = w.Files();
         std::string cut = Deflate(good + good + good, false);
         // Takes the place of the section that Files wrote under the same path. Half of a deflate
         // stream decompresses without error up to the cut, so the missing end has to be noticed
         // as such.
         files.AddStream("BodyText/Section0", cut.substr(0, cut.size() / 2));
         return files.Write().bytes;
       },
       Refusal::Damaged, "the compressed data of BodyText/Section0 stops before its end"},
      {"deflate data that is no deflate data",
       [] {
         DocumentWriter w;
         w.sections = {std::string()};
         CompoundFileWriter files = w.Files();
         // The lowest three bits of 0xFF announce a last block of type 3, which deflate reserves,
         // so decompression fails at the first block.
         files.AddStream("BodyText/Section0", std::string(64, '\xFF'));
         return files.Write().bytes;
       },
       Refusal::Damaged, "the compressed data of BodyText/Section0 is broken"},
      {"a small stream that inflates beyond the limit",
       [] {
         // The stream holds four times the limit of 16 MB set for this case, so the reader has to
         // count while it decompresses; the compressed size gives no hint.
         DocumentWriter w;
         w.sections = {std::string()};
         CompoundFileWriter files = w.Files();
         // 64 MB of zeros deflate to about 64 KB.
         files.AddStream("BodyText/Section0", Deflate(std::string(size_t(64) << 20, '\0')));
         return files.Write().bytes;
       },
       Refusal::InflatesTooMuch, "BodyText/Section0 decompresses to more than the 16 MB",
       Limits{size_t(16) << 20}},
      {"a model of too many parts",
       [] {
         Paras paras;
         // Each paragraph counts once and its two breaks once each: 200 paragraphs make 600 parts,
         // twice the limit of 300 given below.
         for (int i = 0; i < 200; ++i) paras.push_back(Para{0, {BreakPiece(), BreakPiece()}, {}});
         return WithSection(SectionOf(paras));
       },
       Refusal::TooLarge, "more than 300 paragraphs, cells and items", Limits{size_t(128) << 20, 300}},
      {"many pictures of one stream, past the limit",
       [] {
         DocumentWriter w;
         Para p{0, {}, {}};
         // Forty items share one stored stream of 1 MB, and each gets the bytes for itself, which
         // would be 40 MB against a limit of 16. The limit therefore covers what the document
         // takes in all, even where nothing is decompressed.
         for (int i = 0; i < 40; ++i) p.pieces.push_back(PicturePiece(w.info.EmbeddedItem(1, "bmp", 2)));
         w.binStreams = {{"BIN0001.bmp", std::string(size_t(1) << 20, 'b')}};
         w.sections = {SectionOf({p})};
         return w.Bytes();
       },
       Refusal::InflatesTooMuch, "the stream BinData/BIN0001.bmp takes the document past the 16 MB",
       Limits{size_t(16) << 20}},
      {"fewer sections than DocInfo counts",
       [] {
         DocumentWriter w = Simple();
         // DocInfo says three, while Simple's section and the one added below make two.
         w.info.sections = 3;
         w.sections.push_back(SectionOf({P("둘")}));
         return w.Bytes();
       },
       Refusal::Damaged, "DocInfo counts 3 sections, but BodyText holds 2"},
      {"a gap in the sections",
       [] {
         DocumentWriter w = Simple();
         CompoundFileWriter files = w.Files();
         // Section0 is there from Simple, so the body has numbers 0 and 2. Stopping at the first
         // number not found would silently lose the last section.
         files.AddStream("BodyText/Section2", w.Pack(SectionOf({P("셋")})));
         return files.Write().bytes;
       },
       Refusal::Damaged, "BodyText/Section1 is missing (Section2 follows)"},
      {"no DocInfo",
       [] {
         CompoundFileWriter files;
         // Flags of 0 mean uncompressed, so the other stream can be added without packing.
         files.AddStream("FileHeader", FileHeader(0));
         files.AddStream("BodyText/Section0", SectionOf({P("x")}));
         return files.Write().bytes;
       },
       Refusal::Damaged, "no DocInfo stream"},
      {"no body",
       [] {
         CompoundFileWriter files;
         files.AddStream("FileHeader", FileHeader(0));
         files.AddStream("DocInfo", DocInfoWriter().Stream());
         return files.Write().bytes;
       },
       Refusal::Damaged, "no BodyText/Section0"},
      {"a DocInfo record past its stream",
       [] {
         DocumentWriter w = Simple(0);
         CompoundFileWriter files = w.Files();
         // The record declares three bytes; four of header and one of data are left.
         files.AddStream("DocInfo", w.info.Stream() + RecordBytes(tags::BinData, 1, "xyz").substr(0, 5));
         return files.Write().bytes;
       },
       Refusal::Damaged, "DocInfo, the record at offset"},
      {"a binary item whose name runs past its record",
       [] {
         DocumentWriter w = Simple(0);
         CompoundFileWriter files = w.Files();
         // An embedded item with id 1 whose name should have 40 units, with none of them present.
         files.AddStream("DocInfo", w.info.Stream() + RecordBytes(tags::BinData, 1, Data().U16(1).U16(1).U16(40)));
         return files.Write().bytes;
       },
       Refusal::Damaged, "an embedded item's name runs past the record"},
  };
  for (const auto& c : cases) Check(c);
}

// A directory of 50,000 entries, each the right sibling of the one before:
// a valid tree as deep as it can be. A reader that recurses along the
// links overflows its stack here; this one walks it in a loop.
TEST(Hwp5Refusal, ADirectoryAsDeepAsItsEntries) {
  DocumentWriter w = Simple(0);
  CompoundFileWriter files = w.Files();
  const int extra = 50000;
  for (int i = 0; i < extra; ++i) files.AddStream("Z" + std::to_string(i), "");
  // Written first as an ordinary directory; the links are then replaced by the chain, so the
  // entries and their streams stay as they were.
  CompoundImage img = files.Write();
  // Root's children: every top-level entry in a chain of right links.
  std::vector<int> top;
  // A path without a slash belongs to a child of the root. BodyText/Section0 is left out, as it
  // hangs below its storage and not in this chain.
  for (const auto& [path, entry] : img.entryOf)
    if (path.find('/') == std::string::npos) top.push_back(entry);
  for (size_t i = 0; i < top.size(); ++i) {
    // The last entry gets no right sibling, which ends the chain.
    uint32_t right = i + 1 < top.size() ? static_cast<uint32_t>(top[i + 1]) : kNoEntry;
    uint32_t child = kNoEntry;
    // SetLinks replaces all three links, so BodyText has to be given its child again, or Section0
    // could no longer be reached.
    if (img.entryOf.count("BodyText") && top[i] == img.entryOf.at("BodyText"))
      child = static_cast<uint32_t>(img.entryOf.at("BodyText/Section0"));
    img.SetLinks(top[i], kNoEntry, right, child);
  }
  // Entry 0 is the root; its child link leads to the head of the chain, and the rest is reached
  // from there.
  img.SetLinks(0, kNoEntry, kNoEntry, static_cast<uint32_t>(top[0]));
  auto r = ReadHwp5(img.bytes);
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(Render(r->sections[0].paragraphs), "본문");
}

// Records nested as deep as their ten bits of level go (each paragraph the
// child of the one before): refused past 128 paragraphs and objects inside
// each other, before the calls that read them run out of stack; read below.
TEST(Hwp5Refusal, RecordsNestedDeeperThanAnyDocument) {
  // Each paragraph header is one level below the one before, with levels from 0 to depth - 1, so a
  // depth of 1024 uses the highest level ten bits can hold, 1023.
  auto nested = [](int depth) {
    Records r;
    for (int level = 0; level < depth; ++level) r.Add(tags::ParaHeader, level, std::string(24, '\0'));
    return WithSection(r.bytes(), 0);
  };
  auto deepest = ReadHwp5(nested(1024));
  EXPECT_EQ(RefusalOf(deepest), Refusal::Damaged);
  EXPECT_NE(deepest.error().reason.find("is nested more than 128 objects and paragraphs deep"),
            std::string::npos)
      << deepest.error().reason;
  // Exactly the allowed depth. Together with the refusal above it shows that the limit itself
  // still reads, and the count shows that none of the nested paragraphs was dropped on the way.
  auto deep = ReadHwp5(nested(128));
  ASSERT_TRUE(deep.ok()) << deep.error().reason;
  EXPECT_EQ(CountOf(*deep).paragraphs, 128);
  // Groups of shapes inside groups: the same bound.
  Records r;
  r.Add(tags::ParaHeader, 0, std::string(24, '\0'));
  // The blank after "gso" is part of the id, which has four characters.
  r.Add(tags::CtrlHeader, 1, Data().Id("gso ").U32(0));
  // Levels 2 to 999 give 998 groups, each the child of the one before.
  for (int level = 2; level < 1000; ++level) r.Add(tags::ShapeComponent, level, Data().Id("$con").U32(0));
  auto groups = ReadHwp5(WithSection(r.bytes(), 0));
  EXPECT_EQ(RefusalOf(groups), Refusal::Damaged) << groups.error().reason;
}

// Cut anywhere, a document is refused, never read past its end.
TEST(Hwp5Refusal, EveryPrefixOfADocument) {
  DocumentWriter w;
  // The first item gets number 1, which the PicturePiece below uses.
  w.info.EmbeddedItem(1, "png");
  w.binStreams = {{"BIN0001.png", Deflate(std::string(3000, 'q'))}};
  w.sections = {SectionOf({Para{0, {T("표"), TablePiece({{{P("칸")}}}), EquationPiece("a"), PicturePiece(1),
                                   NotePiece(false, {P("주")})},
                                {}}})};
  const std::string whole = w.Bytes();
  // The whole document must read, otherwise the refusals below would say nothing about the cuts.
  ASSERT_TRUE(ReadHwp5(whole).ok());
  // A step of 97 shares no factor with the sector size of 512, so the cuts fall at changing places
  // within the sectors. The loop ends before the full length, which would read.
  for (size_t n = 0; n < whole.size(); n += 97) {
    auto r = ReadHwp5(std::string_view(whole).substr(0, n));
    // A cut that reaches just the picture's sectors may leave a document that still reads, but
    // then the picture has to report a problem. What fails the test is a cut document read as if
    // it were complete.
    EXPECT_FALSE(r.ok() && r->binItems.at(0).problem.empty()) << n;
  }
}

// Every record stream cut at every byte: each either reads or is refused.
TEST(Hwp5Refusal, EveryPrefixOfASection) {
  const std::string section =
      SectionOf({Para{0, {T("앞"), EquationPiece("x"), TablePiece({{{P("a"), P("b")}, {P("c")}}}), TabPiece(), T("뒤")}, {}}});
  // Runs from the empty section to the whole one, both ends included.
  for (size_t n = 0; n <= section.size(); ++n) {
    // Uncompressed, so that the cut falls in the records themselves and not in deflate data.
    auto r = ReadHwp5(WithSection(section.substr(0, n), 0));
    // A cut between two records leaves a shorter section that can be sound, so reading is accepted
    // too. The compound file around it is intact, which is why a refusal has to be Damaged and not
    // Truncated.
    if (!r.ok()) EXPECT_EQ(RefusalOf(r), Refusal::Damaged) << n << ": " << r.error().reason;
  }
}

// What the fuzzer found (server/tests/fuzz/run-hwp5 keeps it here), fed
// the way the fuzz target feeds it: "S" a section's records, "D" DocInfo's,
// anything else the whole reader.
TEST(Hwp5Refusal, InputsTheFuzzerFound) {
  namespace fs = std::filesystem;
  int n = 0;
  // A folder that is missing sets ec, and the loop then does not run; the count printed at the end
  // is 0 and the test passes.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(KELVO_HWP5_FUZZ_CASES, ec)) {
    if (e.path().extension() == ".md") continue;
    const std::string bytes = kelvo::test::ReadFile(e.path());
    // The limits are 8 MB of data and 100000 parts, which bounds the memory and time one input can
    // take.
    Limits limits{size_t(8) << 20, 100000};
    // The first byte picks the entry point and is cut off before the rest is passed on. An empty
    // input has no first byte and goes to the whole reader.
    if (!bytes.empty() && (bytes[0] == 'S' || bytes[0] == 'D')) {
      Document d;
      try {
        // ReadSection works on state that its caller keeps: the parts left to spend, the pictures
        // shown, and one note counter for each of the two kinds. Each input starts with fresh
        // ones.
        PartBudget budget(limits.maxParts);
        std::set<int> shown;
        int notes[2] = {0, 0};
        if (bytes[0] == 'S')
          d.sections.push_back(ReadSection(std::string_view(bytes).substr(1), "Section", budget, shown, notes));
        else
          ReadDocInfo(std::string_view(bytes).substr(1), d);
      } catch (const Failure&) {
      }
    } else {
      auto r = ReadHwp5(bytes, limits);
      // Reading and refusing are both fine for such an input, but a refusal has to give its
      // reason.
      EXPECT_TRUE(r.ok() || !r.error().reason.empty()) << e.path();
    }
    ++n;
  }
  std::printf("[ fuzz ] %d inputs the fuzzer found, read again\n", n);
}

}  // namespace
}  // namespace kelvo::hwp5::test
