// The HWP 5.0 reader on documents the tests write: what each structure of
// the format becomes in the model.
#include <gtest/gtest.h>

#include "Hwp5Document.h"
#include "Hwp5Fixtures.h"
#include "Hwp5Model.h"

namespace kelvo::hwp5::test {
namespace {

// The shape is an index into the document's paragraph shapes, counted from 0.
Para P(std::vector<Piece> pieces, int shape = 0) { return Para{shape, std::move(pieces), {}}; }
Para P(const std::string& text, int shape = 0) { return P({T(text)}, shape); }

// A refusal is recorded as a failure and an empty Document comes back, so the test goes on; Body
// copes with that, but a test that indexes sections itself does not get past it.
Document Read(const DocumentWriter& w) {
  auto r = ReadHwp5(w.Bytes());
  EXPECT_TRUE(r.ok()) << RefusalName(RefusalOf(r)) << ": " << r.error().reason;
  return r ? std::move(r).value() : Document{};
}

Document ReadParas(const Paras& paras, uint32_t flags = kFlagCompressed) {
  DocumentWriter w;
  w.flags = flags;
  w.sections = {SectionOf(paras)};
  return Read(w);
}

// A section that is not there gives a marker text, which then shows up in the failed comparison
// instead of an index out of range.
std::string Body(const Document& d, size_t section = 0) {
  return section < d.sections.size() ? Render(d.sections[section].paragraphs) : "<no section>";
}

TEST(Hwp5Reader, TextTabsAndLineBreaksInOrder) {
  Document d = ReadParas({P({T("가나"), TabPiece(), T("b"), BreakPiece(), T("c")}), P("둘째")});
  EXPECT_EQ(Body(d), "가나\tb\nc | 둘째");
  // A tab takes eight units of text: the characters after it are not shifted.
  const auto& items = d.sections[0].paragraphs[0].items;
  // Five pieces give five items: text, tab, text, break, text. Tabs and breaks are items of their
  // own, not characters inside a text item.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<Tab>(items[1]));
  EXPECT_TRUE(std::holds_alternative<LineBreak>(items[3]));
}

TEST(Hwp5Reader, SpecialCharactersAndInlineControls) {
  // Units puts raw UTF-16 units into the text, which the lone surrogate needs, as valid UTF-8
  // cannot hold one. The two eight-unit controls start and end with their own code; a reader that
  // skipped one unit instead of eight would show the letters "klh%" in the second case.
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::string text;
  } cases[] = {
      {"non-breaking and fixed-width spaces, hyphen", {T("a"), Units(u"\x1E"), T("b"), Units(u"\x1F"), T("c"), Units(u"\x18")},
       "a\u00A0b\u2007c-"},
      {"a field end and a title mark are eight units that show nothing",
       {T("x"), Units(std::u16string{4, 'k', 'l', 'h', '%', 0, 0, 4}), T("y"), Units(std::u16string{8, 0, 0, 0, 0, 0, 0, 8}), T("z")},
       "xyz"},
      {"reserved one-unit codes and a paragraph mark inside", {T("p"), Units(u"\x19\x1D"), T("q")}, "pq"},
      {"a surrogate pair", {T("😀!")}, "😀!"},
      {"a lone surrogate", {T("a"), Units(u"\xD800"), T("b")}, "a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(ReadParas({P(c.pieces)})), c.text) << c.what;
}

TEST(Hwp5Reader, EquationsAtTheStartAndEndOfAParagraph) {
  const std::string withBreaks = "a over b\r\n  # `x` ~ 가나 ";
  Document d = ReadParas({P({EquationPiece("x^2"), T(" 이고 "), EquationPiece(withBreaks)}),
                          P({EquationPiece("alone")})});
  EXPECT_EQ(Body(d), "{eq:x^2} 이고 {eq:" + withBreaks + "} | {eq:alone}");
  // Item 0 is the first equation, item 1 the text between, item 2 the equation with the line
  // break.
  auto& e = std::get<Equation>(d.sections[0].paragraphs[0].items[2]);
  EXPECT_EQ(e.script, withBreaks);  // exactly as stored: CR LF and trailing blanks kept
  EXPECT_EQ(e.baseSize, 1000u);
}

TEST(Hwp5Reader, EquationWithACaption) {
  // The caption is a list of paragraphs inside the equation's control. It must be rendered with
  // the equation and not as a paragraph of the body.
  Document d = ReadParas({P({EquationPiece("y=ax", {P("(1)")})})});
  EXPECT_EQ(Body(d), "{eq:y=ax caption:(1)}");
}

TEST(Hwp5Reader, TableWhoseCellHoldsTwoParagraphsAndAnEquation) {
  // The braces nest as rows, cells, paragraphs. The first row has two cells, the first of them
  // with two paragraphs; the second row has one cell, although the table is two columns wide. In
  // the rendered text "|" parts paragraphs, "," cells and ";" rows.
  Document d = ReadParas({P({T("앞"), TablePiece({{{P("하나"), P({T("둘 "), EquationPiece("sqrt 2")})}, {P("b")}},
                                                {{P("c")}}}),
                             T("뒤")})});
  EXPECT_EQ(Body(d), "앞{table 2x2: 하나 | 둘 {eq:sqrt 2}, b; c}뒤");
  const auto& t = std::get<Table>(d.sections[0].paragraphs[0].items[1]);
  ASSERT_EQ(t.cells.size(), 2u);
  ASSERT_EQ(t.cells[0].size(), 2u);
  EXPECT_EQ(t.cells[0][1].column, 1);
  EXPECT_EQ(t.cells[1][0].row, 1);
  EXPECT_EQ(t.cells[0][0].paragraphs.size(), 2u);
}

TEST(Hwp5Reader, TablesInsideCells) {
  // The inner table sits in a paragraph of the outer table's cell, so reading a cell has to come
  // back to reading paragraphs with their controls.
  Document d = ReadParas({P({TablePiece({{{P({TablePiece({{{P("안")}}})})}}})})});
  EXPECT_EQ(Body(d), "{table 1x1: {table 1x1: 안}}");
}

TEST(Hwp5Reader, FootnotesAndEndnotesNumberedByKind) {
  // The first argument of NotePiece is true for an endnote. Each kind has its own counter: the
  // endnote between the two footnotes is number 1 of its kind, and the footnote after it is 2, not
  // 3.
  Document d = ReadParas({P({T("본문"), NotePiece(false, {P("각주 하나")}), T(" 더"),
                             NotePiece(true, {P("미주"), P({EquationPiece("z")})}),
                             NotePiece(false, {P("각주 둘")})})});
  EXPECT_EQ(Body(d), "본문{fn1: 각주 하나} 더{en1: 미주 | {eq:z}}{fn2: 각주 둘}");
}

TEST(Hwp5Reader, EmbeddedPicturesAndTheirBytes) {
  const std::string png = "\x89PNG\r\n\x1A\n" + std::string(5000, 'p');
  const std::string jpg = "\xFF\xD8\xFF" + std::string(300, 'j');
  // The info calls return the item's number counted from 1, which is what PicturePiece takes, so
  // the checks below index binItems with the number minus one.
  DocumentWriter w;
  int a = w.info.EmbeddedItem(1, "png");      // compressed, as the file is
  int b = w.info.EmbeddedItem(0xA, "JPG", 2);  // stored, whatever the file
  int c = w.info.LinkedItem("C:\\그림\\x.gif");
  int unused = w.info.EmbeddedItem(3, "bmp");  // no picture shows it, and it has no stream
  // A stream's name comes from the item's id as four hexadecimal digits, so id 0xA is looked for
  // as BIN000A. The first stream is deflated and the second is not, to match how their items were
  // declared.
  w.binStreams = {{"BIN0001.png", Deflate(png)}, {"BIN000A.jpg", jpg}};
  w.sections = {SectionOf({P({PicturePiece(a), T("x"), PicturePiece(b), PicturePiece(c)})})};
  Document d = Read(w);
  EXPECT_EQ(Body(d), "{pic:1}x{pic:2}{pic:3}");
  ASSERT_EQ(d.binItems.size(), 4u);
  EXPECT_EQ(d.binItems[0].bytes, png);
  EXPECT_EQ(d.binItems[0].extension, "png");
  EXPECT_EQ(d.binItems[1].bytes, jpg);  // found under another case of its extension
  EXPECT_EQ(d.binItems[1].id, 0xA);
  EXPECT_EQ(d.binItems[2].kind, BinItem::Link);
  EXPECT_EQ(d.binItems[2].linkPath, "C:\\그림\\x.gif");
  EXPECT_TRUE(d.binItems[unused - 1].bytes.empty());
  EXPECT_EQ(d.binItems[unused - 1].problem, "");  // not shown, not looked for
  for (int k : {a, b, c}) EXPECT_EQ(d.binItems[k - 1].problem, "") << k;
}

TEST(Hwp5Reader, ItemsOfOneStreamEachGetItsBytes) {
  DocumentWriter w;
  // Both items have id 7 and differ just in the case of the extension, so they lead to the same
  // stream. The first is also shown twice, which must neither add an item nor use up its bytes.
  int a = w.info.EmbeddedItem(7, "png", 2);
  int b = w.info.EmbeddedItem(7, "PNG", 2);
  w.binStreams = {{"BIN0007.png", "\x89PNG same"}};
  w.sections = {SectionOf({P({PicturePiece(a), PicturePiece(b), PicturePiece(a)})})};
  Document d = Read(w);
  EXPECT_EQ(Body(d), "{pic:1}{pic:2}{pic:1}");
  EXPECT_EQ(d.binItems[0].bytes, "\x89PNG same");
  EXPECT_EQ(d.binItems[1].bytes, "\x89PNG same");
}

TEST(Hwp5Reader, APictureWhoseDataIsMissingOrBrokenSaysSo) {
  DocumentWriter w;
  int missing = w.info.EmbeddedItem(1, "png");
  // This item is read as compressed, so its plain bytes fail to decompress.
  int broken = w.info.EmbeddedItem(2, "png", 1);
  w.binStreams = {{"BIN0002.png", "not deflate data at all, just bytes"}};
  w.sections = {SectionOf({P({PicturePiece(missing), PicturePiece(broken)})})};
  Document d = Read(w);
  // A picture's trouble stays with its item: the document is read, and problem names the stream
  // that was looked for.
  EXPECT_EQ(d.binItems[0].problem, "the file holds no stream BinData/BIN0001.png for it");
  EXPECT_NE(d.binItems[1].problem.find("the compressed data of the stream BinData/BIN0002.png"),
            std::string::npos)
      << d.binItems[1].problem;
}

TEST(Hwp5Reader, NumberingBulletsAndParagraphShapes) {
  DocumentWriter w;
  // Each level is its format, the number format and the start value: the second level has number
  // format 8 and starts at 3. Three levels are given, yet the reader is expected to hold seven.
  int numbering = w.info.Numbering({{"^1.", 0, 1}, {"^1.^2)", 8, 3}, {"(^3)", 1, 1}});
  int bullet = w.info.BulletChar(0xF06C);
  int check = w.info.BulletChar(u'■');
  int plain = w.info.ParaShape(0, 0, 0);
  // The arguments are the kind of head (0 none, 1 outline, 2 number, 3 bullet), the numbering or
  // bullet it uses, and the level from 0. The returned shape index counts from 0, while numberings
  // and bullets count from 1; hence the minus one for bullets below and none for shapes.
  int level1 = w.info.ParaShape(2, numbering, 0);
  int level2 = w.info.ParaShape(2, numbering, 1);
  int bulleted = w.info.ParaShape(3, bullet, 0);
  // Three bits reach 7, so level 8 comes out right just when the reader takes it from somewhere
  // else in the record.
  int outline9 = w.info.ParaShape(1, 0, 8);  // a level past the three bits of the property
  w.sections = {SectionOf({P({SectionDefinition(numbering), T("제목")}, plain), P("하나", level1),
                           P("하나의 하나", level2), P("점", bulleted), P("개요", outline9)})};
  Document d = Read(w);
  ASSERT_EQ(d.numberings.size(), 1u);
  const auto& levels = d.numberings[0].levels;
  ASSERT_EQ(levels.size(), 7u);
  EXPECT_EQ(levels[0].format, "^1.");
  EXPECT_EQ(levels[1].format, "^1.^2)");
  EXPECT_EQ(levels[1].numberFormat, 8);
  EXPECT_EQ(levels[1].start, 3);
  EXPECT_EQ(levels[2].numberFormat, 1);
  ASSERT_EQ(d.bullets.size(), 2u);
  EXPECT_EQ(d.bullets[0].character, "\uF06C");
  EXPECT_EQ(d.bullets[check - 1].character, "■");
  ASSERT_EQ(d.paraShapes.size(), 5u);
  EXPECT_EQ(d.paraShapes[level2].head, HeadKind::Number);
  EXPECT_EQ(d.paraShapes[level2].headId, numbering);
  EXPECT_EQ(d.paraShapes[level2].level, 1);
  EXPECT_EQ(d.paraShapes[bulleted].head, HeadKind::Bullet);
  EXPECT_EQ(d.paraShapes[outline9].head, HeadKind::Outline);
  EXPECT_EQ(d.paraShapes[outline9].level, 8);
  EXPECT_EQ(d.paraShapes[plain].head, HeadKind::None);
  const auto& paras = d.sections[0].paragraphs;
  ASSERT_EQ(paras.size(), 5u);
  EXPECT_EQ(paras[1].paraShape, level1);
  EXPECT_EQ(paras[3].paraShape, bulleted);
  // The outline numbering comes from the section definition in the first paragraph, not from a
  // paragraph's shape.
  EXPECT_EQ(d.sections[0].outlineNumbering, numbering);
  EXPECT_EQ(Body(d), "제목 | 하나 | 하나의 하나 | 점 | 개요");  // the section definition shows nothing
}

TEST(Hwp5Reader, MasterPagesStayOutOfTheBody) {
  // The two paragraphs belong to one master page, so the section must have one page of two
  // paragraphs and not two pages.
  Document d = ReadParas({P({SectionDefinition(1, {P("쪽 머리"), P("2쪽")}), T("본문")})});
  EXPECT_EQ(Body(d), "본문");
  ASSERT_EQ(d.sections[0].masterPages.size(), 1u);
  EXPECT_EQ(Render(d.sections[0].masterPages[0]), "쪽 머리 | 2쪽");
}

TEST(Hwp5Reader, SectionsInNumericOrder) {
  DocumentWriter w;
  // DocInfo's count has to equal the number of sections written, or the reader refuses the
  // document.
  w.info.sections = 12;
  // Twelve sections take the numbers past 9: sorted by name, Section10 would come before Section2,
  // and the text "s10" would turn up at index 2.
  for (int i = 0; i < 12; ++i) w.sections.push_back(SectionOf({P("s" + std::to_string(i))}));
  Document d = Read(w);
  ASSERT_EQ(d.sections.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Body(d, i), "s" + std::to_string(i));
}

TEST(Hwp5Reader, UncompressedDocumentsAndLongRecords) {
  // A paragraph of 3000 characters: its text record takes the long size form.
  std::string longText;
  // In UTF-16 this is 6000 bytes. The size field of a record header has twelve bits, and its
  // highest value, 4095, announces that the real size follows in four more bytes.
  for (int i = 0; i < 3000; ++i) longText += static_cast<char>('a' + i % 26);
  // Without compression the reader takes the streams as they are; both ways must give the same
  // model.
  for (uint32_t flags : {0u, kFlagCompressed}) {
    Document d = ReadParas({P(longText), P("끝")}, flags);
    EXPECT_EQ(Body(d), longText + " | 끝") << flags;
    EXPECT_EQ(d.flags, flags);
    EXPECT_EQ(d.version, 0x05010100u);
  }
}

TEST(Hwp5Reader, StreamNamesInAnyCase) {
  DocumentWriter w;
  w.sections = {SectionOf({P("대소문자")})};
  // Put together by hand, because the names are the point here. The header carries w.flags, which
  // must agree with how Pack treats the other two streams.
  CompoundFileWriter files;
  files.AddStream("FILEHEADER", FileHeader(w.flags));
  files.AddStream("docinfo", w.Pack(w.info.Stream()));
  files.AddStream("bodytext/SECTION0", w.Pack(w.sections[0]));
  auto r = ReadHwp5(files.Write().bytes);
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(Body(*r), "대소문자");
}

TEST(Hwp5Reader, ControlsTheTextDoesNotPlaceComeAtTheEnd) {
  // Two CTRL_HEADERs for one control character: the second still shows.
  Para p = P({EquationPiece("first"), T("t")});
  // This writes the records of a second equation without a control character in the text, so the
  // reader has no position for it and places it after the last text.
  p.extra = [](Records& r, int level) { EquationPiece("second").write(r, level); };
  Document d = ReadParas({p});
  EXPECT_EQ(Body(d), "{eq:first}t{eq:second}");
}

TEST(Hwp5Reader, AutomaticNumbersWithTheirValues) {
  // The kind in the low bits of the property, the value after it; a record
  // too short for the value shows nothing.
  auto number = [](uint32_t property, const std::string& value) {
    // Builds a number control whose record body can be chosen freely, including one with nothing
    // after the property.
    Piece piece{Piece::Control};
    piece.code = 18;
    piece.id = IdOf("atno");
    // Captured by value, since the writer calls this later, when number has returned and its
    // parameters are gone.
    piece.write = [property, value](Records& r, int level) {
      r.Add(tags::CtrlHeader, level, Data().Id("atno").U32(property).Raw(value));
    };
    return piece;
  };
  Document d = ReadParas({P({T("쪽 "), number(0, Data().U16(12).U16(0)), T(" 표 "), number(0x24, Data().U16(3).U16(0)),
                             number(9, Data().U16(7)), number(1, "")})});
  // Property 0x24 gives kind 4, so its higher bits do not count towards the kind. Property 9 comes
  // out as kind 6, and the record without a value leaves no trace in the text.
  EXPECT_EQ(Body(d), "쪽 {no0:12} 표 {no4:3}{no6:7}");
}

TEST(Hwp5Reader, ListsOfOtherControlsAreKept) {
  // A header (page decoration) and a control this reader does not know,
  // each with a list of paragraphs.
  auto listControl = [](const char(&id)[5], uint16_t code, const std::string& text) {
    Piece piece{Piece::Control};
    piece.code = code;
    piece.id = IdOf(id);
    // Capturing id by reference is sound because it refers to a string literal, which lives as
    // long as the program; text is a parameter that may be a temporary, so it is copied.
    piece.write = [&id, text](Records& r, int level) {
      r.Add(tags::CtrlHeader, level, Data().Id(id).U32(0));
      // One level below the control header, which makes the list a child of that control.
      WriteList(r, {P(text)}, level + 1);
    };
    return piece;
  };
  Document d = ReadParas({P({listControl("head", 16, "머리말"), listControl("tcmt", 15, "숨은 설명"), T("본문")})});
  // The known control is shown by its kind, the unknown one under its four-letter id; in both the
  // paragraphs survive.
  EXPECT_EQ(Body(d), "{header: 머리말}{other tcmt: 숨은 설명}본문");
}

}  // namespace
}  // namespace kelvo::hwp5::test
