// Writes seeds for the fuzzer into a folder: documents of every structure
// the reader knows, stored and compressed, made with the tests' writers;
// their record streams alone ("S" section, "D" DocInfo); and the
// decompressed record streams of the documents named after the folder.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "CompoundFile.h"
#include "Failure.h"
#include "Hwp5Fixtures.h"
#include "Inflate.h"

using namespace kelvo::hwp5::test;

// Opened in binary mode so that the bytes reach the disk unchanged; a file already at that path is
// replaced.
static void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The sections and DocInfo of a real document, decompressed.
static void StreamsOf(const std::string& folder, const std::string& file, int& n) {
  std::ifstream f(file, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  std::string bytes = s.str();
  // A Failure ends this document alone: the streams written before it stay, and main goes on to
  // the next document.
  try {
    kelvo::hwp5::CompoundFile cf(bytes);
    // Sections are numbered from 0 without a gap, so the first name not found ends the loop.
    for (int i = 0;; ++i) {
      const auto* e = cf.Find("BodyText/Section" + std::to_string(i));
      if (!e) break;
      auto in = kelvo::hwp5::InflateRaw(cf.Read(*e), size_t(64) << 20);
      // The leading "S" is what sends the input straight to the section reader in hwp5_fuzz.cpp.
      // Where inflating does not end in Ok, the bytes go out as stored, which covers a document
      // kept uncompressed. The number comes from the caller's counter, so streams of several
      // documents never share a name.
      Put(folder + "/stream" + std::to_string(n++), "S" + (in.status == in.Ok ? in.bytes : cf.Read(*e)));
    }
    // DocInfo takes the next number after the sections, with "D" for the DocInfo reader.
    if (const auto* e = cf.Find("DocInfo")) {
      auto in = kelvo::hwp5::InflateRaw(cf.Read(*e), size_t(64) << 20);
      Put(folder + "/stream" + std::to_string(n++), "D" + (in.status == in.Ok ? in.bytes : cf.Read(*e)));
    }
  } catch (const kelvo::hwp5::Failure&) {
  }
}

static Para P(std::vector<Piece> pieces, int shape = 0) { return Para{shape, std::move(pieces), {}}; }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: MakeSeeds FOLDER [DOCUMENT...]\n";
    return 2;
  }
  int n = 0;
  // Two rounds over the same content, first stored and then compressed, give seed0.hwp and
  // seed1.hwp.
  for (uint32_t flags : {0u, kFlagCompressed}) {
    DocumentWriter w;
    w.flags = flags;
    // The ids returned by w.info are what the paragraphs and the picture below refer to, so these
    // entries are made before the sections.
    int numbering = w.info.Numbering({{"^1.", 0, 1}, {"^1.^2)", 8, 1}});
    int bullet = w.info.BulletChar(0xF06C);
    int shape = w.info.ParaShape(2, numbering, 1);
    int dot = w.info.ParaShape(3, bullet, 0);
    int item = w.info.EmbeddedItem(1, "png");
    w.info.LinkedItem("C:\\x.gif");
    // The picture's stream is deflated here to agree with the round's flag.
    w.binStreams = {{"BIN0001.png", flags ? Deflate("\x89PNG....") : std::string("\x89PNG....")}};
    w.sections = {SectionOf({P({SectionDefinition(numbering, {P({T("master")})}), T("a"), TabPiece(), T("b")}),
                             P({EquationPiece("x over y", {P({T("(1)")})}), T("text"), BreakPiece(), EquationPiece("z")}, shape),
                             P({TablePiece({{{P({T("c1")}), P({EquationPiece("e")})}, {P({T("c2")})}}, {{P({T("c3")})}}})}, dot),
                             P({NotePiece(false, {P({T("foot")})}), NotePiece(true, {P({T("end")})}), PicturePiece(item)})}),
                  SectionOf({P({T("second section")})})};
    // Must agree with the number of sections put into w.sections above.
    w.info.sections = 2;
    Put(std::string(argv[1]) + "/seed" + std::to_string(n++) + ".hwp", w.Bytes());
    // The bare streams are written in the stored round alone, since the fuzzer reads what follows
    // the "S" or "D" as already decompressed.
    if (flags == 0) {
      Put(std::string(argv[1]) + "/seed-section", "S" + w.sections[0]);
      Put(std::string(argv[1]) + "/seed-docinfo", "D" + w.info.Stream());
    }
  }
  int streams = 0;
  for (int i = 2; i < argc; ++i) StreamsOf(argv[1], argv[i], streams);
  return 0;
}
