// Writes seed documents for the fuzzer into a folder: every structure the
// reader knows, stored and compressed, made with the tests' writers.
#include <fstream>
#include <iostream>
#include <string>

#include "Hwp5Fixtures.h"

using namespace kelvo::hwp5::test;

// A paragraph of the given pieces; its third member stays empty.
static Para P(std::vector<Piece> pieces, int shape = 0) { return Para{shape, std::move(pieces), {}}; }

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: MakeSeeds FOLDER\n";
    return 2;
  }
  int n = 0;
  // One file a pass: seed0.hwp with flags 0, seed1.hwp with kFlagCompressed.
  for (uint32_t flags : {0u, kFlagCompressed}) {
    DocumentWriter w;
    w.flags = flags;
    // The numbers returned by these calls go into the shapes, sections and pictures below, so the
    // definitions come first.
    int numbering = w.info.Numbering({{"^1.", 0, 1}, {"^1.^2)", 8, 1}});
    int bullet = w.info.BulletChar(0xF06C);
    int shape = w.info.ParaShape(2, numbering, 1);
    int dot = w.info.ParaShape(3, bullet, 0);
    int item = w.info.EmbeddedItem(1, "png");
    w.info.LinkedItem("C:\\x.gif");
    // The picture's bytes are deflated here, and only in the pass that sets the flag.
    w.binStreams = {{"BIN0001.png", flags ? Deflate("\x89PNG....") : std::string("\x89PNG....")}};
    w.sections = {SectionOf({P({SectionDefinition(numbering, {P({T("master")})}), T("a"), TabPiece(), T("b")}),
                             P({EquationPiece("x over y", {P({T("(1)")})}), T("text"), BreakPiece(), EquationPiece("z")}, shape),
                             P({TablePiece({{{P({T("c1")}), P({EquationPiece("e")})}, {P({T("c2")})}}, {{P({T("c3")})}}})}, dot),
                             P({NotePiece(false, {P({T("foot")})}), NotePiece(true, {P({T("end")})}), PicturePiece(item)})}),
                  SectionOf({P({T("second section")})})};
    // Must match the number of sections listed above.
    w.info.sections = 2;
    // The folder has to exist already: ofstream creates files, not folders.
    std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++) + ".hwp", std::ios::binary) << w.Bytes();
  }
  return 0;
}
