/*
 * Checks a scan that walks a document before it is parsed and reports the first construct that
 * breaks a limit, as a kind and the line where it starts. The tests run tables of small documents
 * through ScanDocument, first against a limit on attributes per start tag, then against limits on
 * the length of constructs and references. StartTagCounter, which is fed a document in pieces, is
 * held to the verdict of the whole scan. The last test generates documents and requires the
 * byte-wide and the UTF-16 reading to agree, so there the two readings check each other and no
 * expected value is written down.
 */
#include "AttributeScan.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace kelvo::server {
namespace {

// Writes each code unit as two bytes and adds no byte order mark; callers put one in front where
// the case needs it. "<" (U+003C) becomes 3C 00 in little endian and 00 3C in big endian.
std::string Utf16(std::u16string_view text, bool bigEndian) {
  std::string out;
  for (char16_t u : text) {
    char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}

// An "=" counts only inside a start tag and outside quotes. In "unclosed value" the quotes pair up
// as '1 b=', ' c=' and ' d=', which leaves a single "=" outside them, so the tag stays under the
// limit although it looks like four attributes.
TEST(ScanDocument, CountsAttributesOfStartTagsOnly) {
  struct Case {
    const char* name;
    std::string document;
    size_t line;  // 0: nothing crowded
  } cases[] = {
      {"at the limit", "<A a='1' b=\"2\" c='3'/>", 0},
      {"one more", "<A a='1' b='2' c='3' d='4'/>", 1},
      {"blanks around =", "<A a = '1'\n b\t=\t'2' c='3' d='4'>", 1},
      {"the line of the tag", "<A>\n\n<B a='' b='' c='' d=''/></A>", 3},
      {"= inside values", "<A a='x=y=z=w' b=\"=\" c='\"='/>", 0},
      {"> inside a value", "<A a='>' b='>'/><B a='' b='' c='' d=''/>", 1},
      {"text", "<A>a=b=c=d=e</A>", 0},
      {"comment", "<A><!-- <B a='' b='' c='' d=''/> --></A>", 0},
      {"CDATA", "<A><![CDATA[<B a='' b='' c='' d=''/>]]></A>", 0},
      {"instruction", "<?xml version='1.0' encoding='UTF-8' standalone='no' x='' ?><A/>", 0},
      {"end tag", "<A></A a='' b='' c='' d=''>", 0},
      {"document type with subset",
       "<!DOCTYPE A [<!ATTLIST A a CDATA '>' b CDATA \"]>\"><!-- ]> -->]>\n<A a='' b=''/>", 0},
      {"after a document type", "<!DOCTYPE A [<!ENTITY e 'x'>]>\n<A a='' b='' c='' d=''/>", 2},
      {"unclosed comment", "<A><!-- <B a='' b='' c='' d=''/>", 0},
      {"unclosed value", "<A a='1 b='2' c='3' d='4'/>", 0},
      {"UTF-16 LE", "\xFF\xFE" + Utf16(u"<A a='' b='' c='' d=''/>", false), 1},
      {"UTF-16 BE", "\xFE\xFF" + Utf16(u"<A>\n<B a='' b='' c='' d=''/></A>", true), 2},
      {"UTF-16 LE without a BOM", Utf16(u"<A a='' b='' c='' d=''/>", false), 1},
      // U+3D3C is "<=" as bytes in UTF-16 LE: no markup in code units.
      {"UTF-16 text", "\xFF\xFE" + Utf16(u"<A>\u3D3C\u3D3C\u3D3C\u3D3C\u3D3C</A>", false), 0},
  };
  ScanLimits limits;
  // Three is the largest count that passes: a tag with three attributes gives no finding and one
  // with four does.
  limits.attributes = 3;
  for (const auto& c : cases) {
    auto found = ScanDocument(c.document, limits);
    if (c.line == 0) {
      // The message is evaluated only when the check fails, that is when there is a finding, so
      // reading found->line here never touches an empty optional.
      EXPECT_FALSE(found) << c.name << ": line " << found->line;
    } else {
      // ASSERT leaves the test at once, so the lines below can read the finding; the cases after a
      // failed one are then not run.
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(found->kind, ScanFinding::Attributes) << c.name;
      EXPECT_EQ(found->line, c.line) << c.name;
    }
  }
}

// Each kind of construct at its limit passes and one unit longer is found,
// on the line where it starts; a picture's data is as long as it is.
TEST(ScanDocument, FindsEachConstructLongerThanTheLimit) {
  ScanLimits limits;
  limits.construct = 16;
  // Counted from the & through the ; so that "&#x41;" with its 6 characters just passes and
  // "&#00065;" with 8 is found.
  limits.reference = 6;
  // A comment takes 7 units of its own: 9 more are its limit.
  const std::string fill9(9, 'x'), fill10(10, 'x'), fill12(12, 'x');
  struct Case {
    const char* name;
    std::string document;
    std::optional<ScanFinding::Kind> kind;  // nothing: passes
    size_t line;
  } cases[] = {
      {"comment at the limit", "<A>\n<!--" + fill9 + "-->", std::nullopt, 0},
      {"comment", "<A>\n<!--" + fill10 + "-->", ScanFinding::Comment, 2},
      {"unclosed comment", "<A><!--" + fill12 + "x", ScanFinding::Comment, 1},
      {"CDATA", "<A><![CDATA[" + fill12 + "]]></A>", ScanFinding::Cdata, 1},
      {"instruction", "<?x " + fill12 + "?><A/>", ScanFinding::Instruction, 1},
      {"declaration", "<!DOCTYPE " + fill12 + "><A/>", ScanFinding::Declaration, 1},
      {"start tag", "<A>\n\n<B a='" + fill12 + "'/></A>", ScanFinding::StartTag, 3},
      {"start tag of blanks", "<A" + std::string(16, ' ') + "/>", ScanFinding::StartTag, 1},
      {"end tag", "<A></A" + std::string(16, ' ') + ">", ScanFinding::EndTag, 1},
      {"text at the limit", "<A>" + std::string(16, 't') + "</A>", std::nullopt, 0},
      {"text", "<A>\n" + std::string(16, 't') + "</A>", ScanFinding::Text, 1},
      {"text before the root", std::string(17, ' ') + "<A/>", ScanFinding::Text, 1},
      {"picture data", "<A><BINDATA Id='1'>" + std::string(100, 'Q') + "</BINDATA></A>",
       std::nullopt, 0},
      {"picture data with a comment in it",
       "<A><BINDATA>" + std::string(100, 'Q') + "<!---->" + std::string(100, 'Q') +
           "</BINDATA></A>",
       std::nullopt, 0},
      {"text after the picture", "<A><BINDATA>Q</BINDATA>" + std::string(17, 't') + "</A>",
       ScanFinding::Text, 1},
      {"an empty BINDATA exempts nothing", "<A><BINDATA/>" + std::string(17, 't') + "</A>",
       ScanFinding::Text, 1},
      {"another element's name", "<A><BINDATAX>" + std::string(17, 't') + "</BINDATAX></A>",
       ScanFinding::Text, 1},
      {"references within the limit", "<A>&amp;&#x41;&#65;</A>", std::nullopt, 0},
      {"reference", "<A>\nx\n&#00065;</A>", ScanFinding::Reference, 3},
      {"bare &", "<A>a & b</A><B>;</B>", ScanFinding::Reference, 1},
      {"& at the end", "<A>&", ScanFinding::Reference, 1},
      {"& in a value", "<A a='&xxxxx'/>", std::nullopt, 0},
      {"UTF-16 comment",
       "\xFF\xFE" + Utf16(u"<A><!--" + std::u16string(10, u'가') + u"--></A>", false),
       ScanFinding::Comment, 1},
      {"UTF-16 at the limit",
       "\xFF\xFE" + Utf16(u"<A><!--" + std::u16string(9, u'가') + u"--></A>", false), std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    auto found = ScanDocument(c.document, limits);
    if (!c.kind) {
      EXPECT_FALSE(found) << c.name << ": " << ConstructName(found->kind) << " on line "
                          << found->line;
    } else {
      ASSERT_TRUE(found) << c.name;
      // The std::string on one side makes this a comparison of text, not of pointers, and a
      // failure prints readable names; the next check compares the kinds themselves.
      EXPECT_EQ(ConstructName(found->kind), std::string(ConstructName(*c.kind))) << c.name;
      EXPECT_EQ(found->kind, *c.kind) << c.name;
      EXPECT_EQ(found->line, c.line) << c.name;
    }
  }
}

TEST(StartTagCounter, FindsWhatTheWholeScanFindsInPiecesOfAnySize) {
  const std::string cases[] = {
      "<A a='1' b=\"2\" c='3'/>",
      "<A a='1' b='2' c='3' d='4'/>",
      "<A a = '1'\n b\t=\t'2' c='3' d='4'>",
      "<A a='x=y=z=w' b=\"=\" c='\"='/>",
      "<A a='>' b='>'/><B a='' b='' c='' d=''/>",
      "<A>a=b=c=d=e</A>",
      "<A><!-- <B a='' b='' c='' d=''/> --></A><C a='' b='' c='' d=''/>",
      "<A><![CDATA[<B a='' b='' c='' d=''/>]]></A>",
      "<?xml version='1.0' encoding='UTF-8' standalone='no' x='' ?><A/>",
      "<A></A a='' b='' c='' d=''>",
      "<!DOCTYPE A [<!ENTITY e 'x'>]>\n<A a='' b='' c='' d=''/>",
      "<A><!-- <B a='' b='' c='' d=''/>",
      "<가 나='다' 라='마'/><가 a='' b='' c='' d=''/>",
      // Runs longer than the sixteen bytes looked at at once.
      "<an-element-with-a-long-name first-long-attribute-name='1' second-long-attribute-name='2'"
      " third-long-attribute-name=\"3\"/>",
      "<an-element-with-a-long-name first-long-attribute-name='1' second-long-attribute-name='2'"
      " third-long-attribute-name=\"3\" fourth-long-attribute-name='4'/>",
      "<a-long-element-name-first><a-long-element-name-second a-long-attribute-name='>>>>>>>>>>"
      ">>>>>>>>>>' b-long-attribute-name='' c-long-attribute-name='' d-long-attribute-name=''/>",
  };
  ScanLimits three;
  three.attributes = 3;
  for (const auto& doc : cases) {
    auto found = ScanDocument(doc, three);
    // The counter knows about attributes only, so a finding of another kind would have to leave it
    // uncrowded, just as no finding does.
    bool whole = found && found->kind == ScanFinding::Attributes;
    // Both ends are included, so the first or the second piece is empty once each. A document of
    // 28 bytes is cut in 29 ways, among them inside "<!--", inside a quoted value and between the
    // bytes of one Hangul letter.
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
      StartTagCounter counter(3);
      counter.Add(std::string_view(doc).substr(0, cut));
      counter.Add(std::string_view(doc).substr(cut));
      EXPECT_EQ(counter.crowded(), whole) << doc << " cut at " << cut;
    }
    StartTagCounter bytes(3);
    // Each view covers only the loop's own c, so whatever the counter needs from earlier bytes has
    // to be in its own state.
    for (char c : doc) bytes.Add(std::string_view(&c, 1));
    EXPECT_EQ(bytes.crowded(), whole) << doc << " byte by byte";
  }
}

// Byte-wide documents have their start tags looked at 64 bytes at a time;
// the same document in UTF-16 is read a code unit at a time. Long tags of
// double-quoted values holding "=", ">", "<" and apostrophes, ending and
// crossing anywhere in a block, give one finding either way.
TEST(ScanDocument, LongTagsGiveWhatTheirUtf16FormGives) {
  // A fixed seed, used with plain % and no library distribution, gives the same documents on every
  // run and platform, so a failure can be repeated.
  std::mt19937 random(20270102);
  // Each piece starts with a blank and holds at most one attribute, so pieces can follow each
  // other in any order; "\t" adds length without adding to the count.
  const std::string pieces[] = {" a=\"1\"",     " name-of-some-length=\"x=y\"",
                                " b = \"> <\"", "\n c=\"it's\"",
                                " d='\"q\"'",   " e=\"\"",
                                "\t",           " f=\"=====\""};
  auto piece = [&] { return pieces[random() % std::size(pieces)]; };
  for (int round = 0; round < 400; ++round) {
    std::string doc = "<R>\n";
    for (int t = 0; t < 4; ++t) {
      // Up to 69 letters of name, more than one block of 64, move the attributes to varying
      // offsets within a block.
      doc += "<T" + std::string(random() % 70, 'n');
      for (int a = static_cast<int>(random() % 12); a > 0; --a) doc += piece();
      doc += random() % 2 ? "/>" : ">x</T>";
      doc += std::string(random() % 3, '\n');
    }
    // About one document in four ends inside an open value, so the scan meets the end of its input
    // while still in quotes.
    if (random() % 4 == 0) doc += "<U a=\"unclosed " + std::string(random() % 90, '=');
    ScanLimits limits;
    // From 1 to 12, while a tag gets at most 11 pieces: low limits are often exceeded and 12
    // cannot be, so both outcomes occur.
    limits.attributes = 1 + random() % 12;
    // Widening char by char is right only because the pieces are all ASCII; a letter of several
    // UTF-8 bytes would turn into several wrong code units.
    std::u16string wide(doc.begin(), doc.end());
    auto bytes = ScanDocument(doc, limits);
    auto units = ScanDocument("\xFF\xFE" + Utf16(wide, false), limits);
    // Stops the test when only one reading has a finding, so that units can be read below whenever
    // bytes holds one.
    ASSERT_EQ(bytes.has_value(), units.has_value()) << doc;
    if (bytes) {
      EXPECT_EQ(bytes->kind, units->kind) << doc;
      EXPECT_EQ(bytes->line, units->line) << doc;
    }
  }
}

}  // namespace
}  // namespace kelvo::server
