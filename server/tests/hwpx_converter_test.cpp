// The HWPX reader and the format detection in front of the readers: small
// packages the tests write with libzip, hostile ones, and the real
// documents of the corpus counted against the shared counter.
#include "hwpx/HwpxConverter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "DocumentConverter.h"
#include "HwpxBuilder.h"
#include "PluginReading.h"
#include "TestSupport.h"
#include "Text.h"
#include "eqn/Translate.h"
#include "hwpx/ZipPackage.h"

namespace kelvo::server {
namespace {

using namespace test::hwpxml;
using test::HwpxPackage;
using test::MakeHwpx;
using test::MakeZip;
using test::ReadFile;
using test::ZipEntry;

std::string Eq(const char* script) { return "$1" + EquationTex(eqn::ToTex(script)) + "$1"; }

// Numbering 1: "^1." in digits, "^2)" in Hangul syllables; numbering 2 for
// outline paragraphs; bullet 1. Shape 1 and 2 are numbered at levels 0
// and 1, 3 bulleted, 4 an outline paragraph whose heading sits in an
// hp:switch (its hp:default says none), 5 unnumbered.
const std::string kHeader = Header(
    "<hh:numberings itemCnt=\"2\">"
    "<hh:numbering id=\"1\" start=\"0\">"
    "<hh:paraHead start=\"1\" level=\"1\" numFormat=\"DIGIT\">^1.</hh:paraHead>"
    "<hh:paraHead start=\"1\" level=\"2\" numFormat=\"HANGUL_SYLLABLE\">^2)</hh:paraHead>"
    "</hh:numbering>"
    "<hh:numbering id=\"2\" start=\"0\">"
    "<hh:paraHead start=\"1\" level=\"1\" numFormat=\"ROMAN_CAPITAL\">^1.</hh:paraHead>"
    "</hh:numbering></hh:numberings>"
    "<hh:bullets itemCnt=\"1\"><hh:bullet id=\"1\" char=\"■\" useImage=\"0\">"
    "<hh:paraHead level=\"0\" numFormat=\"DIGIT\"/></hh:bullet></hh:bullets>"
    "<hh:paraProperties itemCnt=\"6\">"
    "<hh:paraPr id=\"0\"><hh:heading type=\"NONE\" idRef=\"0\" level=\"0\"/></hh:paraPr>"
    "<hh:paraPr id=\"1\"><hh:heading type=\"NUMBER\" idRef=\"1\" level=\"0\"/></hh:paraPr>"
    "<hh:paraPr id=\"2\"><hh:heading type=\"NUMBER\" idRef=\"1\" level=\"1\"/></hh:paraPr>"
    "<hh:paraPr id=\"3\"><hh:heading type=\"BULLET\" idRef=\"1\" level=\"0\"/></hh:paraPr>"
    "<hh:paraPr id=\"4\"><hp:switch><hp:case hp:required-namespace=\"urn:test:2016\">"
    "<hh:heading type=\"OUTLINE\" idRef=\"0\" level=\"0\"/></hp:case>"
    "<hp:default><hh:heading type=\"NONE\" idRef=\"0\" level=\"0\"/></hp:default></hp:switch>"
    "</hh:paraPr>"
    "<hh:paraPr id=\"5\"><hh:heading type=\"NONE\" idRef=\"0\" level=\"0\"/></hh:paraPr>"
    "</hh:paraProperties>");

const std::string kSecPr =
    "<hp:secPr outlineShapeIDRef=\"2\"><hp:footNotePr><hp:autoNumFormat type=\"DIGIT\"/>"
    "</hp:footNotePr></hp:secPr>";

const std::string kPng = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + "made by a test";

std::string Package(const std::string& paragraphs) {
  HwpxPackage p;
  p.header = kHeader;
  p.sections = {Section(paragraphs)};
  p.bins = {{"image1.png", kPng}};
  return MakeHwpx(p);
}

TEST(ConvertHwpx, SmallDocuments) {
  struct Case {
    const char* name;
    std::string paragraphs, text;
  } cases[] = {
      {"numbered list",
       P(kSecPr + T("첫째"), 1) + P(T("하위"), 2) + P(T("하위 둘"), 2) + P(T("둘째"), 1) +
           P(T("번호 없음"), 5) + P(T("셋째"), 1),
       "1.\t첫째\r가)\t하위\r나)\t하위 둘\r2.\t둘째\r번호 없음\r3.\t셋째\r"},
      {"bullet and outline lists", P(kSecPr + T("점"), 3) + P(T("점 둘"), 3) + P(T("개요"), 4),
       "■\t점\r■\t점 둘\rI.\t개요\r"},
      {"equations at a paragraph's start and end",
       P(Equation("a over b") + T(" 사이 ") + Equation("x^2")) + P(Equation("1 &lt; 2")),
       Eq("a over b") + " 사이 " + Eq("x^2") + "\r" + Eq("1 < 2") + "\r"},
      {"a table whose cell holds two paragraphs and an equation",
       P(T("표 앞")) +
           P(Table(Row(Cell(P(T("가"))) + Cell(P(T("나")) + P(T("식 ") + Equation("y=x")))))) +
           P(T("표 뒤")),
       "표 앞\r가\t나\n식 " + Eq("y=x") + "\r표 뒤\r"},
      {"a footnote and an endnote",
       P(T("본문") + Note(false, 1, "각주 글") + T(" 가운데") + Note(true, 1, "미주 글") + T(" 끝")),
       "본문[각주 1] 가운데[미주 1] 끝\r[각주 1]각주 글\r[미주 1]미주 글\r"},
      {"an embedded picture", P(T("그림: ") + Pic("image1") + T(" 끝")),
       "그림: [그림 1: 1.png] 끝\r"},
      {"tabs, line breaks and special blanks",
       P(T("가<hp:tab width=\"100\"/>나<hp:lineBreak/>다<hp:nbSpace/>라<hp:fwSpace/>마"
           "<hp:hypen/>바")),
       "가\t나\n다 라 마-바\r"},
      {"text the plug-in would misread", P(T("＄ $5 error[1] 404 Not Found")),
       "＄ ＄5 error[1] 404 Not Found\r"},
      {"one branch of a switch",
       P("<hp:switch><hp:case hp:required-namespace=\"urn:x\">" + T("사례") +
         "</hp:case><hp:default>" + T("기본") + "</hp:default></hp:switch>"),
       "사례\r"},
      {"no page decoration, descriptions or fields' parameters",
       P("<hp:ctrl><hp:header><hp:subList>" + P(T("머리말")) +
         "</hp:subList></hp:header></hp:ctrl><hp:ctrl><hp:fieldBegin type=\"MEMO\"><hp:subList>" +
         P(T("메모")) + "</hp:subList></hp:fieldBegin></hp:ctrl>" + T("본문")),
       "본문\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ConvertHwpx(Package(c.paragraphs));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.conversion.text, c.text);
  }
}

TEST(ConvertHwpx, CountsAndThePictureBytes) {
  auto r = ConvertHwpx(Package(
      P(Equation("a") + Table(Row(Cell(P(Equation("b"))) + Cell(P(T("c")))))) +
      P(Note(false, 1, "x") + Note(true, 1, "y") + Pic("image1") + Pic("image1") +
        Pic("missing") + Pic(""))));
  ASSERT_TRUE(r.ok) << r.error;
  const Conversion& c = r.conversion;
  EXPECT_EQ(c.equations, 2);
  ASSERT_EQ(c.equationList.size(), 2u);
  EXPECT_EQ(c.equationList[1].script, "b");
  EXPECT_EQ(c.tables, 1);
  EXPECT_EQ(c.notes, 2);
  // A dangling or empty id is a placeholder without bytes, as a linked picture.
  EXPECT_NE(c.text.find("[그림 1: 1.png][그림 2: 2.png][그림 3][그림 4]"), std::string::npos)
      << c.text;
  ASSERT_EQ(c.pictures.size(), 2u);
  for (const auto& p : c.pictures) {
    EXPECT_TRUE(p.bytes == kPng);
    EXPECT_EQ(p.mediaType, "image/png");
  }
}

}  // namespace
}  // namespace kelvo::server
