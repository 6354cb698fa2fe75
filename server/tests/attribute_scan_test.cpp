#include "AttributeScan.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::server {
namespace {

std::string Utf16(std::u16string_view text, bool bigEndian) {
  std::string out;
  for (char16_t u : text) {
    char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}

TEST(FindCrowdedElement, CountsAttributesOfStartTagsOnly) {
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
  for (const auto& c : cases) {
    auto found = FindCrowdedElement(c.document, 3);
    if (c.line == 0) {
      EXPECT_FALSE(found) << c.name << ": line " << found->line;
    } else {
      ASSERT_TRUE(found) << c.name;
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
  for (const auto& doc : cases) {
    bool whole = FindCrowdedElement(doc, 3).has_value();
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
      StartTagCounter counter(3);
      counter.Add(std::string_view(doc).substr(0, cut));
      counter.Add(std::string_view(doc).substr(cut));
      EXPECT_EQ(counter.crowded(), whole) << doc << " cut at " << cut;
    }
    StartTagCounter bytes(3);
    for (char c : doc) bytes.Add(std::string_view(&c, 1));
    EXPECT_EQ(bytes.crowded(), whole) << doc << " byte by byte";
  }
}

}  // namespace
}  // namespace kelvo::server
