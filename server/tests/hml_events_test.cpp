// ConvertHml reads with the parser's events and turns to the streaming
// reader only for documents the events do not take through whole; both
// ways must give one answer, byte for byte, for every document: the real
// ones, the fixtures, small documents made here for what the two could
// tell apart (names with prefixes, references in attributes, texts split
// by comments, CDATA, skipped subtrees, controls read through the feed,
// wide and legacy encodings, what follows the root), and the sample exam
// cut short and damaged at many places.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HeavyDocuments.h"
#include "HmlConverter.h"
#include "RealDocuments.h"
#include "TestSupport.h"

namespace kelvo::server {
namespace {

// Every part of two results, with what differs named.
void ExpectSame(const Result<Conversion>& events, const Result<Conversion>& reader) {
  ASSERT_EQ(events.ok(), reader.ok()) << test::Outcome(events) << " / " << test::Outcome(reader);
  if (!events) {
    EXPECT_EQ(events.error().kind, reader.error().kind);
    EXPECT_EQ(RefusalOf(events), RefusalOf(reader));
    EXPECT_EQ(events.error().reason, reader.error().reason);
    EXPECT_EQ(events.error().korean, reader.error().korean);
    return;
  }
  const Conversion& a = *events;
  const Conversion& b = *reader;
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.structure, b.structure);
  EXPECT_EQ(a.equations, b.equations);
  EXPECT_EQ(a.tables, b.tables);
  EXPECT_EQ(a.notes, b.notes);
  ASSERT_EQ(a.equationList.size(), b.equationList.size());
  for (size_t i = 0; i < a.equationList.size(); ++i) {
    EXPECT_EQ(a.equationList[i].script, b.equationList[i].script) << "equation " << i + 1;
    EXPECT_EQ(a.equationList[i].tex, b.equationList[i].tex) << "equation " << i + 1;
  }
  ASSERT_EQ(a.warnings.size(), b.warnings.size());
  for (size_t i = 0; i < a.warnings.size(); ++i) {
    EXPECT_EQ(a.warnings[i].equation, b.warnings[i].equation) << "warning " << i + 1;
    EXPECT_EQ(a.warnings[i].message, b.warnings[i].message) << "warning " << i + 1;
  }
  ASSERT_EQ(a.pictures.size(), b.pictures.size());
  for (size_t i = 0; i < a.pictures.size(); ++i) {
    EXPECT_EQ(a.pictures[i].number, b.pictures[i].number);
    EXPECT_EQ(a.pictures[i].extension, b.pictures[i].extension);
    EXPECT_EQ(a.pictures[i].mediaType, b.pictures[i].mediaType);
    EXPECT_EQ(a.pictures[i].bytes.str(), b.pictures[i].bytes.str());
    EXPECT_EQ(a.pictures[i].linkedFile, b.pictures[i].linkedFile);
  }
}

void ExpectSameBothWays(const std::string& document, const ConvertLimits& limits = {}) {
  ExpectSame(ConvertHml(document, limits), ConvertHmlByReader(document, limits));
}

TEST(HmlEvents, RealDocumentsAndFixturesGiveTheReadersAnswer) {
  std::vector<std::filesystem::path> files = test::RealDocuments();
  for (const auto& e : std::filesystem::directory_iterator(KELVO_FIXTURES))
    if (e.path().extension() == ".hml") files.push_back(e.path());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::string doc = test::ReadFile(f);
    ExpectSameBothWays(doc);
    // Near the answer's limit, which ends the conversion somewhere inside.
    Result<Conversion> whole = ConvertHmlByReader(doc);
    if (whole.ok() && whole->text.size() > 2) {
      ExpectSameBothWays(doc, ConvertLimits{nullptr, whole->text.size() / 2});
      ExpectSameBothWays(doc, ConvertLimits{nullptr, whole->text.size()});
    }
  }
}

struct Case {
  const char* name;
  std::string document;
};

std::string Hml(const std::string& head, const std::string& body, const std::string& after = "",
                const std::string& tail = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HWPML Version=\"2.8\"><HEAD>" + head +
         "</HEAD><BODY><SECTION>" + body + "</SECTION></BODY>" + tail + "</HWPML>" + after;
}

std::string P(const std::string& inner, const std::string& shape = "") {
  return "<P" + (shape.empty() ? "" : " ParaShape=\"" + shape + "\"") + "><TEXT>" + inner +
         "</TEXT></P>";
}
std::string Char(const std::string& text) { return "<CHAR>" + text + "</CHAR>"; }

// A document with one embedded PNG picture whose base64 is `data`.
std::string WithPicture(const std::string& data) {
  return Hml(
      "<MAPPINGTABLE><BINDATALIST><BINITEM BinData=\"1\" Format=\"png\" "
      "Type=\"Embedding\"/></BINDATALIST></MAPPINGTABLE>",
      P("<PICTURE><IMAGE BinItem=\"1\"/></PICTURE>"), "",
      "<TAIL><BINDATASTORAGE><BINDATA Encoding=\"Base64\" Id=\"1\">" + data +
          "</BINDATA></BINDATASTORAGE></TAIL>");
}
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";
// The same data as the parser gives it in pieces: a comment, a line end,
// a CDATA section and a reference in it.
const std::string kPngInPieces = kPng.substr(0, 9) + "<!-- x -->\n" + kPng.substr(9, 20) +
                                 "<![CDATA[" + kPng.substr(29, 10) + "]]>&#" +
                                 std::to_string(static_cast<int>(kPng[39])) + ";" + kPng.substr(40);

// A bullet paragraph shape whose bullet is `bullet` as the attribute writes it.
std::string Bulleted(const std::string& bullet) {
  return "<MAPPINGTABLE><BULLETLIST><BULLET Id=\"1\" Char=\"" + bullet +
         "\"><PARAHEAD Level=\"1\"/></BULLET></BULLETLIST><PARASHAPELIST><PARASHAPE Id=\"3\" "
         "HeadingType=\"Bullet\" Heading=\"1\" Level=\"0\"/></PARASHAPELIST></MAPPINGTABLE>";
}

std::string Utf16Le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(HmlEvents, WhatTheTwoWaysCouldTellApartGivesOneAnswer) {
  const std::string numbered =
      "<MAPPINGTABLE><NUMBERINGLIST><NUMBERING Id=\"1\" Start=\"1\"><PARAHEAD Level=\"1\" "
      "NumFormat=\"Digit\">^1.</PARAHEAD></NUMBERING></NUMBERINGLIST><PARASHAPELIST><PARASHAPE "
      "Id=\"2\" HeadingType=\"Number\" Heading=\"1\" Level=\"0\"/></PARASHAPELIST></MAPPINGTABLE>";
  const Case cases[] = {
      {"plain", Hml("", P(Char("한글 text")))},
      {"references in text", Hml("", P(Char("a &amp; b &lt; c &#65;&#x42; &quot;")))},
      {"ampersand as bullet", Hml(Bulleted("&amp;"), P(Char("x"), "3"))},
      {"ampersand by number as bullet", Hml(Bulleted("&#38;"), P(Char("x"), "3"))},
      {"ampersand in hex as bullet", Hml(Bulleted("&#x26;"), P(Char("x"), "3"))},
      {"reference and text as bullet", Hml(Bulleted("&lt;&amp;&#8226;"), P(Char("x"), "3"))},
      {"blanks in an attribute", Hml(Bulleted("a\tb\nc"), P(Char("x"), "3"))},
      {"number with a reference", Hml(numbered, P(Char("x"), "&#50;") + P(Char("y"), "2"))},
      {"numbering", Hml(numbered, P(Char("x"), "2") + P(Char("y"), "2"))},
      {"text split by a comment", Hml("", P("a<!-- c -->\n  " + Char("b")))},
      {"bare text split by a comment", Hml("", P("one<!---->two\n<!---->  "))},
      {"text split by an instruction", Hml("", P(Char("a<?pi x?>b")))},
      {"CDATA joined to text", Hml("", P(Char("a<![CDATA[<b>&amp;]]>c")))},
      {"CDATA in a script",
       Hml("", P("<EQUATION><SCRIPT>a<![CDATA[ over ]]>b</SCRIPT></EQUATION>"))},
      {"empty elements both ways",
       Hml("", P(Char("a<TAB/>b<TAB></TAB>c<LINEBREAK/>d<NBSPACE></NBSPACE>e")))},
      {"skipped subtrees",
       Hml("", "<HEADER><P><TEXT><CHAR>head</CHAR><HEADER/></TEXT></P></HEADER>" +
                   P(Char("body") +
                     "<SHAPECOMMENT>수식<SHAPECOMMENT>x</SHAPECOMMENT></SHAPECOMMENT>"))},
      {"empty skipped element", Hml("", "<MASTERPAGE/>" + P(Char("x")))},
      {"definitions skipped around",
       Hml("<DOCSUMMARY><TITLE>t</TITLE></DOCSUMMARY>" + numbered, P(Char("x"), "2"))},
      {"bound prefix",
       "<?xml version=\"1.0\"?><HWPML xmlns:h=\"urn:x\"><BODY><SECTION>"
       "<h:P><h:TEXT><h:CHAR>x</h:CHAR></h:TEXT></h:P>" +
           P(Char("y")) + "</SECTION></BODY></HWPML>"},
      {"unbound prefix", Hml("", "<q:P><TEXT>" + Char("x") + "</TEXT></q:P>" + P(Char("y")))},
      {"default namespace", "<?xml version=\"1.0\"?><HWPML xmlns=\"urn:x\"><BODY><SECTION>" +
                                P(Char("y"), "1") + "</SECTION></BODY></HWPML>"},
      {"prefixed attribute",
       Hml("", "<P xmlns:a=\"urn:a\" a:ParaShape=\"2\"><TEXT>" + Char("x") + "</TEXT></P>")},
      {"equation", Hml("", P("<EQUATION><SCRIPT>x over y</SCRIPT></EQUATION>" + Char("z")))},
      {"control in a script", Hml("", P("<EQUATION><SCRIPT>x\x08y &#8; z</SCRIPT></EQUATION>"))},
      {"control in text and attribute",
       Hml(Bulleted("\x01*"), P(Char("a\x0B b"), "3") + P(Char("&#x1F;c")))},
      {"marker block in text with a control", Hml("", P(Char("\xEF\xB7\x90 x\x08")))},
      {"picture", WithPicture(kPng)},
      {"picture data split by a comment and CDATA", WithPicture(kPngInPieces)},
      {"picture data long and broken",
       WithPicture(kPng + std::string(200000, 'A') + "<!---->!" + std::string(70000, 'A'))},
      {"picture data with a control", WithPicture(kPng.substr(0, 30) + "\x08" + kPng.substr(30))},
      {"comment after the root", Hml("", P(Char("x")), "\n<!-- after -->\n")},
      {"instruction after the root", Hml("", P(Char("x")), "<?pi after?>")},
      {"blanks after the root", Hml("", P(Char("x")), "\n \r\n\t")},
      {"text after the root", Hml("", P(Char("x")), "junk")},
      {"element after the root", Hml("", P(Char("x")), "<HWPML/>")},
      {"far after the root", Hml("", P(Char("x")), std::string(3000, ' ') + "junk")},
      {"cut short", Hml("", P(Char("x"))).substr(0, 90)},
      {"tag mismatch", Hml("", "<P><TEXT><CHAR>x</TEXT></CHAR></P>")},
      {"undeclared entity", Hml("", P(Char("&nbsp;")))},
      {"undeclared entity in attribute", Hml(Bulleted("&bull;"), P(Char("x"), "3"))},
      {"duplicate attribute", Hml("", "<P ParaShape=\"1\" ParaShape=\"2\"><TEXT/></P>")},
      {"bad UTF-8", Hml("", P(Char("a\xC3(b")))},
      {"not HML", "<?xml version=\"1.0\"?><ROOT/>"},
      {"no root", "<?xml version=\"1.0\"?>"},
      {"tiny", "<a"},
      {"document type", "<!DOCTYPE HWPML []><HWPML/>"},
      {"UTF-16", Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><HWPML><BODY><SECTION>" +
                         P(Char("wide &amp; x")) + "</SECTION></BODY></HWPML>")},
      {"UTF-16 with a control",
       Utf16Le("<HWPML><BODY><SECTION>" + P(Char("a\x08z")) + "</SECTION></BODY></HWPML>")},
      {"EUC-KR with a control",
       "<?xml version=\"1.0\" encoding=\"EUC-KR\"?><HWPML><BODY><SECTION>" +
           P(Char("\xC7\xD1\x08\xB1\xDB")) + "</SECTION></BODY></HWPML>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameBothWays(c.document);
  }
}

// A picture's base64 goes to its decoder in the pieces the parser gives:
// they make the same picture as the data in one piece.
TEST(HmlEvents, APicturesDataInPiecesIsThePicture) {
  Result<Conversion> whole = ConvertHml(WithPicture(kPng));
  Result<Conversion> pieces = ConvertHml(WithPicture(kPngInPieces));
  ASSERT_TRUE(whole.ok()) << whole.error().reason;
  ASSERT_EQ(whole->pictures.size(), 1u);
  EXPECT_EQ(whole->pictures[0].extension, "png");
  EXPECT_EQ(whole->pictures[0].bytes.size(), 70u);
  EXPECT_NE(whole->text.find("[그림 1: 1.png]"), std::string::npos) << whole->text;
  ExpectSame(pieces, whole);
}

// Every way the sample exam can be cut short, and a byte of markup put at
// places through it: the events take some through whole (a "<" in a text
// is no less text once escaped, a cut after the root is blanks) and give
// the rest to the reader.
TEST(HmlEvents, TheSampleExamCutAndDamagedGivesTheReadersAnswer) {
  const std::string doc = test::ReadFile(test::SampleExam());
  const size_t step = doc.size() / 97 + 1;
  for (size_t at = 1; at < doc.size(); at += step) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    ExpectSameBothWays(doc.substr(0, at));
  }
  for (char put : {'<', '>', '&', '"', '\x08', '\0', '\xFF'}) {
    for (size_t at = step / 2; at < doc.size(); at += step) {
      SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(put)) + " at " +
                   std::to_string(at));
      std::string damaged = doc;
      damaged[at] = put;
      ExpectSameBothWays(damaged);
    }
  }
}

// Told to stop before it starts, the conversion stops at its first node.
TEST(HmlEvents, AConversionToldToStopIsStopped) {
  std::atomic<bool> stop{true};
  Result<Conversion> r = ConvertHml(test::ReadFile(test::SampleExam()), ConvertLimits{&stop});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(RefusalOf(r), Refusal::Stopped);
  EXPECT_EQ(r.error().reason.rfind("the conversion was stopped at line ", 0), 0u)
      << r.error().reason;
}

// A large picture's base64 decoded where it lies in the document, when the
// converter may write over the document: the same answer and the same bytes
// as the way that decodes beside it, and where that way cannot be told
// from the bytes (a reference, CDATA, a wide encoding, a small picture, a
// refusal, a fault the reader reads again), the document as it came.
struct InPlace {
  std::shared_ptr<std::string> buffer;
  Result<Conversion> result;
  // Whether picture i's bytes are a slice of the buffer.
  bool Slice(size_t i) const {
    const auto* at = static_cast<const char*>(result->pictures.at(i).bytes.identity());
    return at >= buffer->data() && at < buffer->data() + buffer->size();
  }
};
InPlace ConvertInPlace(const std::string& document) {
  auto buffer = std::make_shared<std::string>(document);
  ConvertLimits limits;
  limits.writable = buffer->data();
  limits.owner = buffer;
  Result<Conversion> result = ConvertHml(*buffer, limits);
  return {std::move(buffer), std::move(result)};
}

// Base64 of `bytes` broken into lines of `width` characters ended by `eol`.
std::string Wrapped(const std::string& bytes, size_t width, const std::string& eol) {
  std::string flat = test::Base64(bytes), out;
  for (size_t at = 0; at < flat.size(); at += width) out += flat.substr(at, width) + eol;
  return out;
}

// Pictures that each have their own BINDATA, shown by the placements
// given (item numbers from 1); the datas' texts as given.
std::string WithPictures(const std::vector<std::string>& datas, const std::vector<int>& shown,
                         const std::string& attributes = "") {
  std::string items, body, storage;
  for (size_t i = 0; i < datas.size(); ++i) {
    std::string id = std::to_string(i + 1);
    items += "<BINITEM BinData=\"" + id + "\" Format=\"png\" Type=\"Embedding\"/>";
    storage += "<BINDATA Encoding=\"Base64\" Id=\"" + id + "\"" + attributes + ">" + datas[i] +
               "</BINDATA>\n";
  }
  for (int item : shown)
    body += P(Char("x") + "<PICTURE><IMAGE BinItem=\"" + std::to_string(item) + "\"/></PICTURE>");
  return Hml("<MAPPINGTABLE><BINDATALIST>" + items + "</BINDATALIST></MAPPINGTABLE>", body, "",
             "<TAIL><BINDATASTORAGE>" + storage + "</BINDATASTORAGE></TAIL>");
}

const std::string kPngHead = "\x89PNG\r\n\x1A\n";
std::string LargePng(uint32_t seed, size_t size = (3 << 20) / 2) {
  return kPngHead + test::NoiseBytes(size, seed);
}

TEST(HmlInPlace, LargePicturesDecodedWhereTheyLieAreTheSamePictures) {
  const std::string a = LargePng(1), b = LargePng(2, (3 << 20) / 2 + 1);  // "=" at its end
  const std::string flat = test::Base64(a);
  struct InPlaceCase {
    const char* name;
    std::string document;
    bool inPlace;  // whether the pictures are to be slices of the document
  };
  const InPlaceCase cases[] = {
      {"one line", WithPictures({flat}, {1}), true},
      {"a byte order mark", "\xEF\xBB\xBF" + WithPictures({flat}, {1}), true},
      {"lines of 76", WithPictures({Wrapped(a, 76, "\n")}, {1}), true},
      {"CRLF lines", WithPictures({"\r\n" + Wrapped(a, 72, "\r\n")}, {1}), true},
      {"blanks",
       WithPictures({"  \t" + flat.substr(0, 4000) + " \t " + flat.substr(4000) + "\n "}, {1}),
       true},
      {"padding", WithPictures({test::Base64(b)}, {1}), true},
      {"two pictures", WithPictures({flat, Wrapped(b, 80, "\n")}, {2, 1}), true},
      {"one picture placed many times", WithPictures({flat}, {1, 1, 1, 1}), true},
      {"not an image", WithPictures({test::Base64(test::NoiseBytes(1 << 21, 3))}, {1}), true},
      {"not an image flagged compressed",
       WithPictures({test::Base64(test::NoiseBytes(1 << 21, 4))}, {1}, " Compress=\"true\""), true},
      {"a reference in the base64",
       WithPictures({flat.substr(0, 100) + "&#" + std::to_string(static_cast<int>(flat[100])) +
                     ";" + flat.substr(101)},
                    {1}),
       false},
      {"CDATA in the base64",
       WithPictures(
           {flat.substr(0, 100) + "<![CDATA[" + flat.substr(100, 8) + "]]>" + flat.substr(108)},
           {1}),
       false},
      {"a comment in the base64",
       WithPictures({flat.substr(0, 100) + "<!-- x -->" + flat.substr(100)}, {1}), false},
      {"a small picture", WithPictures({kPng}, {1}), false},
      {"UTF-16", Utf16Le(WithPictures({flat}, {1})), false},
      {"declared EUC-KR",
       "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>" + WithPictures({flat}, {1}).substr(39), false},
      {"a control in the text",
       [&] {
         std::string d = WithPictures({flat}, {1});
         return d.replace(d.find("<CHAR>x"), 7, "<CHAR>x\x08");
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Conversion> today = ConvertHml(c.document);
    ASSERT_TRUE(today.ok()) << test::Outcome(today);
    InPlace run = ConvertInPlace(c.document);
    ExpectSame(run.result, today);
    for (size_t i = 0; i < run.result->pictures.size(); ++i)
      EXPECT_EQ(run.Slice(i), c.inPlace) << "picture " << i + 1;
    if (!c.inPlace) EXPECT_TRUE(*run.buffer == c.document) << "the document was written over";
    // Placements of one picture share its bytes.
    const auto& pictures = run.result->pictures;
    for (size_t i = 1; i < pictures.size(); ++i)
      if (pictures[i].bytes == pictures[0].bytes.view())
        EXPECT_EQ(pictures[i].bytes.identity(), pictures[0].bytes.identity());
  }
}

// Base64 that is refused, and faults after it, give today's answer; the
// document is as it came, for the reader that reads it again and for the
// refusal's message.
TEST(HmlInPlace, RefusalsAndFaultsLeaveTheDocumentAsItCame) {
  const std::string flat = test::Base64(LargePng(5));
  const std::string good = WithPictures({flat}, {1});
  const size_t end = good.rfind("</HWPML>");
  const Case cases[] = {
      {"a character outside the alphabet",
       WithPictures({flat.substr(0, 700000) + "!" + flat.substr(700000)}, {1})},
      {"non-ASCII in the base64",
       WithPictures({flat.substr(0, 700000) + "\xC3\xA9" + flat.substr(700000)}, {1})},
      {"data after the padding", WithPictures({flat + "==AAAA"}, {1})},
      {"cut in a group", WithPictures({flat + "AB"}, {1})},
      {"no data for a picture", WithPictures({flat}, {1, 2})},
      {"a comment after the root", good + "<!-- after -->"},
      {"a tag mismatch after the data", good.substr(0, end) + "</TAIL></HWPML>"},
      {"cut short after the data", good.substr(0, end)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Conversion> today = ConvertHml(c.document);
    InPlace run = ConvertInPlace(c.document);
    ExpectSame(run.result, today);
    EXPECT_TRUE(*run.buffer == c.document) << "the document was written over";
  }
}

}  // namespace
}  // namespace kelvo::server
