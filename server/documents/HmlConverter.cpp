#include "HmlConverter.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "AnswerWriter.h"
#include "AttributeScan.h"
#include "DocumentNotes.h"
#include "XmlCharacters.h"
#include "XmlReader.h"
#include "InflateBudget.h"

namespace kelvo::server {
namespace {

enum class Tag : unsigned char {
  Other,
  Hwpml,
  Body,
  Skip,
  P,
  Text,
  Char,
  Tab,
  LineBreak,
  Blank,
  Hyphen,
  Equation,
  Script,
  Table,
  Row,
  Cell,
  ParaList,
  Picture,
  Image,
  Endnote,
  Footnote,
  AutoNum,
  SecDef,
  Head,
  Tail,
  Definitions,
  ParaShape,
  Numbering,
  ParaHead,
  Bullet,
  BinItem,
  BinData,
};

Tag TagOf(const char* name) {
  static const std::unordered_map<std::string_view, Tag> tags = {
      {"HWPML", Tag::Hwpml},
      {"BODY", Tag::Body},
      // Subtrees without document text: shape descriptions ("수식입니다."),
      // page decoration.
      {"SHAPECOMMENT", Tag::Skip},
      {"MASTERPAGE", Tag::Skip},
      {"HEADER", Tag::Skip},
      {"FOOTER", Tag::Skip},
      {"P", Tag::P},
      {"TEXT", Tag::Text},
      {"CHAR", Tag::Char},
      {"TAB", Tag::Tab},
      {"LINEBREAK", Tag::LineBreak},
      {"NBSPACE", Tag::Blank},
      {"FWSPACE", Tag::Blank},
      {"HYPHEN", Tag::Hyphen},
      {"EQUATION", Tag::Equation},
      {"SCRIPT", Tag::Script},
      {"TABLE", Tag::Table},
      {"ROW", Tag::Row},
      {"CELL", Tag::Cell},
      {"PARALIST", Tag::ParaList},
      {"PICTURE", Tag::Picture},
      {"IMAGE", Tag::Image},
      {"ENDNOTE", Tag::Endnote},
      {"FOOTNOTE", Tag::Footnote},
      {"AUTONUM", Tag::AutoNum},
      {"SECDEF", Tag::SecDef},
      // The header and the tail hold no text; only these definitions and
      // the binary data are read from them.
      {"HEAD", Tag::Head},
      {"TAIL", Tag::Tail},
      {"MAPPINGTABLE", Tag::Definitions},
      {"PARASHAPELIST", Tag::Definitions},
      {"NUMBERINGLIST", Tag::Definitions},
      {"BULLETLIST", Tag::Definitions},
      {"BINDATALIST", Tag::Definitions},
      {"BINDATASTORAGE", Tag::Definitions},
      {"PARASHAPE", Tag::ParaShape},
      {"NUMBERING", Tag::Numbering},
      {"PARAHEAD", Tag::ParaHead},
      {"BULLET", Tag::Bullet},
      {"BINITEM", Tag::BinItem},
      {"BINDATA", Tag::BinData},
  };
  auto it = tags.find(name);
  return it == tags.end() ? Tag::Other : it->second;
}

// What libxml2 stopped at, and where: the line, the column and the text
// around it, so that a person finds the place in a line of 60 KB.
Error ReadFailure(const ErrorSink& errors, std::string_view doc, const CharacterFeed* feed) {
  const std::string prefix = "the file is not well-formed XML: ";
  if (errors.message.empty()) return Refused(Refusal::NotWellFormed, prefix + "unreadable");
  DocumentPlace place =
      PlaceIn(doc, errors.line, errors.column, feed ? feed->edits() : std::vector<FeedEdit>{});
  DocumentNote what = DocumentNote::XmlSyntax;
  if (place.atEnd)
    what = DocumentNote::XmlCutShort;
  else if (errors.code == XML_ERR_TAG_NAME_MISMATCH)
    what = DocumentNote::XmlTagMismatch;
  else if (errors.text.find("UTF-8") != std::string::npos ||
           errors.code == XML_ERR_INVALID_ENCODING || errors.code == XML_ERR_UNKNOWN_ENCODING ||
           errors.code == XML_ERR_UNSUPPORTED_ENCODING)
    what = DocumentNote::XmlBadEncoding;
  else if (errors.code == XML_ERR_INVALID_CHAR || errors.code == XML_ERR_INVALID_CHARREF)
    what = DocumentNote::XmlBadCharacter;
  Bilingual at = NoteTexts(DocumentNote::XmlAt, {errors.line, place.column,
                                                 NoteTexts(what, {errors.text}), place.excerpt});
  return Refused(Refusal::NotWellFormed, prefix + at.english, std::move(at.korean));
}

// Looks at the prolog with the default limits: a document type declaration
// is refused here, before anything is read with the limits lifted.
// Ok when the prolog is fine.
Result<void> CheckProlog(std::string_view doc, std::optional<CharacterFeed> feed) {
  ErrorSink errors;
  Reader r = OpenReader(doc, kSafeOptions, errors, feed ? &*feed : nullptr);
  if (!r) return Refused(Refusal::Unreadable, "the file could not be read");
  int ret;
  while ((ret = xmlTextReaderRead(r.get())) == 1) {
    int type = xmlTextReaderNodeType(r.get());
    if (type == XML_READER_TYPE_DOCUMENT_TYPE)
      return Refused(Refusal::DocumentType,
                     "the file declares a document type; HML files have none, and "
                     "declarations are not accepted");
    if (type == XML_READER_TYPE_ELEMENT) {
      const char* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(r.get()));
      if (!name || std::strcmp(name, "HWPML") != 0)
        return Refused(Refusal::NotHml,
                       std::string("this is XML but not an HML document: its root element is <") +
                           (name ? name : "?") + ">, not <HWPML>");
      return {};
    }
  }
  if (ret < 0) return ReadFailure(errors, doc, feed ? &*feed : nullptr);
  return Refused(Refusal::NoRootElement, "the file is not an XML document: it has no root element");
}

// The HML elements in the order libxml2 reads them, told to the writer.
class Converter {
 public:
  // `filtered`: the document comes through a CharacterFeed, its texts with
  // markers where controls were dropped.
  Converter(xmlTextReader* r, const ConvertLimits& limits, bool filtered)
      : r_(r), filtered_(filtered) {
    out_.SetLimits(limits);
  }

  // Runs the reader to the end; false when the document is not well-formed
  // or the writer halted (Halted() says why).
  bool Run() {
    int ret = xmlTextReaderRead(r_);
    while (ret == 1) {
      if (out_.Halted()) return false;
      bool skip = false;
      switch (xmlTextReaderNodeType(r_)) {
        case XML_READER_TYPE_ELEMENT:
          skip = Enter();
          break;
        case XML_READER_TYPE_END_ELEMENT:
          Leave();
          break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
          Text();
          break;
        default:
          break;
      }
      ret = skip ? xmlTextReaderNext(r_) : xmlTextReaderRead(r_);
    }
    return ret == 0 && !out_.Halted();
  }

  // Why Run stopped early, with the line it had reached; empty when it did not.
  std::optional<Error> Halted() {
    if (!out_.Halted()) return std::nullopt;
    std::string line = std::to_string(xmlTextReaderGetParserLineNumber(r_));
    bool oversized = out_.HaltedFor() == Refusal::Oversized;
    return Refused(out_.HaltedFor(),
                   out_.HaltReason() + (oversized ? " (line " + line + ")" : " at line " + line));
  }

  Result<Conversion> Finish() { return out_.Finish(); }
  // Pictures' zlib streams inflate to this much at most, all together.
  void SetInflateBudget(uint64_t bytes) { out_.pictures().SetInflateBudget(bytes); }

 private:
  Tag Lookup() {
    const xmlChar* name = xmlTextReaderConstLocalName(r_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    Tag t = TagOf(reinterpret_cast<const char*>(name));
    cache_.emplace(name, t);
    return t;
  }

  std::string AttributeText(const char* name) {
    std::string v = server::AttributeText(r_, name);
    return filtered_ && HoldsMarker(v) ? WithoutMarkers(v) : v;
  }
  int IntAttribute(const char* name, int fallback) {
    if (!filtered_) return server::IntAttribute(r_, name, fallback);
    std::string v = AttributeText(name);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() && !v.empty() ? n : fallback;
  }

  // Where characters and their controls (TAB, LINEBREAK, ...) stand: in a
  // CHAR, or right inside a TEXT run as some writers put them.
  bool InRun() const { return inChar_ > 0 || (!stack_.empty() && stack_.back() == Tag::Text); }

  // What the header and tail are read for; the rest of them is skipped.
  static bool Defines(Tag tag) {
    switch (tag) {
      case Tag::Definitions:
      case Tag::ParaShape:
      case Tag::Numbering:
      case Tag::ParaHead:
      case Tag::Bullet:
      case Tag::BinItem:
      case Tag::BinData:
        return true;
      default:
        return false;
    }
  }

  // Returns true when the element's subtree is to be skipped.
  bool Enter() {
    Tag tag = Lookup();
    bool empty = xmlTextReaderIsEmptyElement(r_) == 1;
    // A picture's own elements: only the image it shows is read, however
    // deep in the shape a generator nested it.
    if (inPicture_) {
      if (tag == Tag::Image && pictureItem_ == 0) pictureItem_ = ImageItem();
      if (!empty) stack_.push_back(Tag::Other);
      return false;
    }
    if (inDefinitions_ && !Defines(tag)) return true;
    if (ReadWhole(tag)) return true;
    Open(tag);
    if (empty)
      Close(tag);
    else
      stack_.push_back(tag);
    return false;
  }

  // Elements read from their attributes alone; true when the tag is one.
  bool ReadWhole(Tag tag) {
    switch (tag) {
      case Tag::Skip:
        return true;
      case Tag::SecDef: {
        int outline = IntAttribute("OutlineShape", 0);
        if (outline > 0) out_.heads().SetOutline(outline);
        return true;
      }
      case Tag::ParaShape:
        out_.heads().DefineShape(IntAttribute("Id", -1),
                                 ParagraphHeads::KindNamed(AttributeText("HeadingType")),
                                 IntAttribute("Heading", 0), IntAttribute("Level", 0));
        return true;
      case Tag::Bullet:
        out_.heads().DefineBullet(IntAttribute("Id", -1), AttributeText("Char"));
        return true;
      case Tag::BinItem: {
        std::string link = AttributeText("APath");
        if (link.empty()) link = AttributeText("RPath");
        out_.pictures().AddItem(AttributeText("Type"), AttributeText("Format"),
                                IntAttribute("BinData", -1), link);
        return true;
      }
      case Tag::AutoNum:
        ReadAutoNum();
        return true;
      case Tag::Image:
        StrayImage();
        return true;
      default:
        return false;
    }
  }

  // The item an IMAGE shows: by BinItem, or by the binary data that some
  // generators name instead (BinData); 0 when it names neither.
  int ImageItem() {
    int item = IntAttribute("BinItem", 0);
    if (item != 0) return item;
    int data = IntAttribute("BinData", 0);
    return data > 0 ? out_.pictures().ItemOfData(data) : 0;
  }

  // A PICTURE and an IMAGE a generator put outside it, in either order
  // within one paragraph, are one picture: the IMAGE gives the image of a
  // PICTURE just before it that has none, and a PICTURE without one just
  // after it is taken as the IMAGE's own. An IMAGE with no PICTURE near
  // it is a picture by itself.
  struct LastPicture {
    int paragraph = -1;
    size_t placement = 0;
    bool imageless = false, stray = false;
  };
  bool JustPlaced() {
    return lastPicture_.paragraph == Paragraph() &&
           lastPicture_.placement + 1 == out_.pictures().Placed();
  }
  int Paragraph() const { return paragraphs_.empty() ? 0 : paragraphs_.back(); }

  void StrayImage() {
    int item = ImageItem();
    if (item == 0) return;
    if (lastPicture_.imageless && JustPlaced()) {
      out_.pictures().SetItem(lastPicture_.placement, item);
      lastPicture_.imageless = false;
      return;
    }
    out_.Picture(item);
    lastPicture_ = {Paragraph(), out_.pictures().Placed() - 1, false, true};
  }

  void ClosePicture() {
    if (pictureItem_ == 0 && lastPicture_.stray && JustPlaced()) {
      lastPicture_.stray = false;
      return;
    }
    out_.Picture(pictureItem_);
    lastPicture_ = {Paragraph(), out_.pictures().Placed() - 1, pictureItem_ == 0, false};
  }

  void ReadAutoNum() {
    // A note's own number is shown by the marker that starts the note.
    std::string type = AttributeText("NumberType");
    bool noteNumber = type == "Endnote" || type == "Footnote";
    if (noteNumber && out_.InNote()) return;
    out_.Text(AttributeText("Number"));
  }

  void Leave() {
    if (stack_.empty()) return;
    Tag tag = stack_.back();
    stack_.pop_back();
    Close(tag);
  }

  void Open(Tag tag) {
    switch (tag) {
      case Tag::P:
        paragraphs_.push_back(++paragraphsSeen_);
        out_.BeginParagraph(IntAttribute("ParaShape", -1));
        break;
      case Tag::Char:
        ++inChar_;
        break;
      case Tag::Tab:
        if (InRun()) out_.Tab();
        break;
      case Tag::LineBreak:
        if (InRun()) out_.LineBreak();
        break;
      case Tag::Blank:
        if (InRun()) out_.Text(" ");
        break;
      case Tag::Hyphen:
        if (InRun()) out_.Text("-");
        break;
      case Tag::Equation:
        equation_.OpenEquation();
        break;
      case Tag::Script:
        equation_.OpenScript();
        break;
      case Tag::Table:
        out_.BeginTable();
        break;
      case Tag::Row:
        out_.BeginRow();
        break;
      case Tag::Cell:
        out_.BeginCell();
        break;
      case Tag::ParaList:
        out_.BeginList();
        break;
      case Tag::Endnote:
      case Tag::Footnote:
        out_.BeginNote(tag == Tag::Endnote ? AnswerWriter::Note::Endnote
                                           : AnswerWriter::Note::Footnote);
        break;
      case Tag::Picture:
        inPicture_ = true;
        pictureItem_ = 0;
        break;
      case Tag::Head:
      case Tag::Tail:
        inDefinitions_ = true;
        break;
      case Tag::Numbering:
        numbering_ = IntAttribute("Id", -1);
        numberingStart_ = IntAttribute("Start", 0);
        break;
      case Tag::ParaHead:
        OpenParaHead();
        break;
      case Tag::BinData:
        out_.pictures().BeginData(IntAttribute("Id", -1), AttributeText("Encoding"),
                                  AttributeText("Compress") == "true");
        inBinData_ = true;
        break;
      default:
        break;
    }
  }

  void Close(Tag tag) {
    switch (tag) {
      case Tag::P:
        out_.EndParagraph();
        if (!paragraphs_.empty()) paragraphs_.pop_back();
        break;
      case Tag::Char:
        --inChar_;
        break;
      case Tag::Script:
        equation_.CloseScript();
        break;
      case Tag::Equation:
        equation_.CloseEquation(out_);
        break;
      case Tag::Table:
        out_.EndTable();
        break;
      case Tag::Row:
        out_.EndRow();
        break;
      case Tag::Cell:
        out_.EndCell();
        break;
      case Tag::ParaList:
        out_.EndList();
        break;
      case Tag::Endnote:
      case Tag::Footnote:
        out_.EndNote();
        break;
      case Tag::Picture:
        ClosePicture();
        inPicture_ = false;
        break;
      case Tag::Head:
      case Tag::Tail:
        inDefinitions_ = false;
        break;
      case Tag::Numbering:
        numbering_ = -1;
        break;
      case Tag::ParaHead:
        if (inParaHead_) out_.heads().DefineLevel(numbering_, std::move(level_));
        inParaHead_ = false;
        break;
      case Tag::BinData:
        out_.pictures().EndData();
        inBinData_ = false;
        break;
      default:
        break;
    }
  }

  // Levels of a numbering; a bullet's PARAHEAD is skipped with its BULLET.
  void OpenParaHead() {
    inParaHead_ = numbering_ >= 0;
    if (!inParaHead_) return;
    int level = IntAttribute("Level", 0);
    int start = IntAttribute("Start", ParagraphHeads::DefaultStart(level, numberingStart_));
    level_ = {level, NumberFormatNamed(AttributeText("NumFormat")), start, {}};
  }

  void Text() {
    const char* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(r_));
    if (!value) return;
    if (filtered_ && HoldsMarker(value)) return MarkedText(value);
    if (inBinData_) return out_.pictures().AddData(value);
    if (inParaHead_)
      level_.text += value;
    else if (equation_.InScript())
      equation_.Add(value);
    else if ((inChar_ && !equation_.InEquation()) || BareText(value))
      out_.Text(value);
  }

  // A text with the markers of dropped controls: the same, each one told
  // where it stood.
  void MarkedText(std::string_view value) {
    auto& pictures = out_.pictures();
    if (inBinData_)
      return SplitAtMarkers(
          value, [&](std::string_view p) { pictures.AddData(p); },
          [&](char32_t c) { pictures.DroppedFromData(c); });
    if (inParaHead_) {
      level_.text += WithoutMarkers(value);
    } else if (equation_.InScript()) {
      SplitAtMarkers(
          value, [&](std::string_view p) { equation_.Add(p); },
          [&](char32_t c) { equation_.Dropped(c); });
    } else if ((inChar_ && !equation_.InEquation()) || BareText(WithoutMarkers(value))) {
      SplitAtMarkers(
          value, [&](std::string_view p) { out_.Text(p); }, [&](char32_t c) { out_.Dropped(c); });
    }
  }

  // Text right inside <TEXT> is document text like <CHAR>'s, except line
  // ends with indentation between elements, which only lay out the file.
  bool BareText(std::string_view value) const {
    if (stack_.empty() || stack_.back() != Tag::Text) return false;
    bool blank = value.find_first_not_of(" \t\r\n") == std::string_view::npos;
    return !blank || value.find_first_of("\r\n") == std::string_view::npos;
  }

  xmlTextReader* r_;
  bool filtered_;
  AnswerWriter out_;
  std::unordered_map<const xmlChar*, Tag> cache_;
  std::vector<Tag> stack_;
  EquationScript equation_;
  int inChar_ = 0;
  ParagraphHeads::LevelDefinition level_;  // the PARAHEAD being read
  int numbering_ = -1, numberingStart_ = 0;  // the NUMBERING being read
  bool inDefinitions_ = false, inParaHead_ = false, inBinData_ = false;
  bool inPicture_ = false;
  int pictureItem_ = 0;
  std::vector<int> paragraphs_;  // the open P elements, numbered in document order
  int paragraphsSeen_ = 0;
  LastPicture lastPicture_;
};

}  // namespace

Result<Conversion> ConvertHml(std::string_view document, const ConvertLimits& limits) {
  InitXml();
  if (document.empty())
    return Refused(Refusal::Empty, "the uploaded file is empty (could the plug-in read it?)");
  if (document.size() > 0x7FFFFFFF)
    return Refused(Refusal::TooLarge, "the file is too large to read");
  if (auto found = ScanDocument(document)) {
    std::string line = std::to_string(found->line);
    if (found->kind == ScanFinding::Attributes)
      return Refused(Refusal::TooManyAttributes,
                     "an element on line " + line + " has more than " +
                         std::to_string(kMaxAttributes) +
                         " attributes; HML elements have a few dozen at most");
    if (found->kind == ScanFinding::Reference)
      return Refused(Refusal::Oversized, "an & on line " + line + " has no ; within " +
                                             std::to_string(kMaxReferenceUnits) +
                                             " characters (a bare & is written &amp;)");
    return Refused(Refusal::Oversized,
                   std::string(ConstructName(found->kind)) + " on line " + line +
                       " is longer than " + std::to_string(kMaxConstructUnits) +
                       " characters; HML documents hold nothing near that long");
  }
  // A document with controls XML forbids is read through a feed that marks
  // them; any other from memory, as it is.
  std::optional<CharacterFeed> feed = CharacterFeed::For(document);
  if (auto prolog = CheckProlog(document, feed); !prolog) return std::move(prolog).error();

  // No document type, so no entities beyond the predefined five: the text
  // limits can go (embedded pictures are long base64 texts).
  ErrorSink errors;
  Reader r = OpenReader(document, kSafeOptions | XML_PARSE_HUGE, errors, feed ? &*feed : nullptr);
  if (!r) return Refused(Refusal::Unreadable, "the file could not be read");
  Converter converter(r.get(), limits, feed.has_value());
  converter.SetInflateBudget(InflateBudget(document.size()));
  if (!converter.Run()) {
    if (auto halted = converter.Halted()) return *halted;
    return ReadFailure(errors, document, feed ? &*feed : nullptr);
  }
  return converter.Finish();
}

}  // namespace kelvo::server
