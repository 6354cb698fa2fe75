#include "HmlConverter.h"

#include <libxml/parserInternals.h>

#include <algorithm>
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

// The HML elements in the order libxml2 reads them, told to the writer:
// either from the streaming reader (Run) or from the parser's own events
// (RunEvents), which build no tree. Both meet the same nodes in the same
// order; the events are the fast way, the reader the one whose refusals
// (where a document is not well-formed, where a limit was reached) the
// server gives.
class Converter {
 public:
  // `filtered`: the document comes through a CharacterFeed, its texts with
  // markers where controls were dropped.
  Converter(const ConvertLimits& limits, bool filtered) : filtered_(filtered) {
    out_.SetLimits(limits);
  }

  // Runs the reader to the end; false when the document is not well-formed
  // or the writer halted (Halted() says why).
  bool Run(xmlTextReader* r) {
    r_ = r;
    int ret = xmlTextReaderRead(r_);
    while (ret == 1) {
      if (out_.Halted()) return false;
      bool skip = false;
      switch (xmlTextReaderNodeType(r_)) {
        case XML_READER_TYPE_ELEMENT:
          skip = Enter(xmlTextReaderConstLocalName(r_), xmlTextReaderIsEmptyElement(r_) == 1);
          break;
        case XML_READER_TYPE_END_ELEMENT:
          Leave();
          break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
          if (const xmlChar* value = xmlTextReaderConstValue(r_))
            Text(reinterpret_cast<const char*>(value));
          break;
        default:
          break;
      }
      ret = skip ? xmlTextReaderNext(r_) : xmlTextReaderRead(r_);
    }
    return ret == 0 && !out_.Halted();
  }

  enum class Events {
    Done,      // the whole document, well-formed: Finish gives the answer
    Stopped,   // told to stop (Halted() says so)
    ReadAgain  // anything else: the reader is to read it again for the answer
  };
  // The document's bytes (after the feed, when there is one) through the
  // parser's events.
  Events RunEvents(std::string_view bytes);

  // Why Run stopped early, with the line it had reached; empty when it did not.
  std::optional<Error> Halted() {
    if (!out_.Halted()) return std::nullopt;
    std::string line = std::to_string(r_ ? xmlTextReaderGetParserLineNumber(r_) : haltLine_);
    bool oversized = out_.HaltedFor() == Refusal::Oversized;
    return Refused(out_.HaltedFor(),
                   out_.HaltReason() + (oversized ? " (line " + line + ")" : " at line " + line));
  }

  Result<Conversion> Finish() { return out_.Finish(); }
  // The document's bytes may be written over once it is read (see
  // ConvertLimits); `spans` are its BINDATA texts that the pre-scan found
  // whole and plain (AttributeScan.h), in order.
  void SetWritable(std::string_view document, std::vector<TextSpan> spans,
                   const ConvertLimits& limits) {
    document_ = document;
    spans_ = std::move(spans);
    out_.pictures().SetWritable(limits.writable, limits.owner);
  }
  // Pictures' zlib streams inflate to this much at most, all together.
  void SetInflateBudget(uint64_t bytes) { out_.pictures().SetInflateBudget(bytes); }

 private:
  Tag Lookup(const xmlChar* name) {
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    Tag t = TagOf(reinterpret_cast<const char*>(name));
    cache_.emplace(name, t);
    return t;
  }

  // The current element's attribute `name` without a prefix, as the
  // reader's tree has it: in the parser's events a "&" stands as "&#38;"
  // (every other reference is already replaced); none when absent.
  std::optional<std::string_view> RawAttribute(const char* name) const {
    for (int i = 0; i < attributeCount_; ++i) {
      const xmlChar* const* a = attributes_ + 5 * i;
      if (!a[1] && std::strcmp(reinterpret_cast<const char*>(a[0]), name) == 0)
        return std::string_view(reinterpret_cast<const char*>(a[3]),
                                static_cast<size_t>(a[4] - a[3]));
    }
    return std::nullopt;
  }
  std::string EventAttribute(const char* name) const {
    auto raw = RawAttribute(name);
    if (!raw) return {};
    std::string v;
    constexpr std::string_view amp = "&#38;";
    for (size_t at = 0;;) {
      size_t next = raw->find(amp, at);
      v.append(raw->substr(at, next - at));
      if (next == std::string_view::npos) break;
      v += '&';
      at = next + amp.size();
    }
    return v;
  }

  std::string AttributeText(const char* name) {
    std::string v = r_ ? server::AttributeText(r_, name) : EventAttribute(name);
    return filtered_ && HoldsMarker(v) ? WithoutMarkers(v) : v;
  }
  static int Number(std::string_view v, int fallback) {
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() && !v.empty() ? n : fallback;
  }
  int IntAttribute(const char* name, int fallback) {
    if (filtered_) return Number(AttributeText(name), fallback);
    if (r_) return server::IntAttribute(r_, name, fallback);
    // A whole number holds no reference, so its raw text is its value.
    auto raw = RawAttribute(name);
    return raw ? Number(*raw, fallback) : fallback;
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
  bool Enter(const xmlChar* name, bool empty) {
    Tag tag = Lookup(name);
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
        if (ctxt_ && !spans_.empty()) LocateData();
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

  void Text(std::string_view value) {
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

  // Tells the pictures where the text of the BINDATA just opened lies in
  // the document, when the parser reads the document's own bytes (no
  // conversion of its encoding) and stands at the end of a start tag that
  // the pre-scan saw followed by such a text.
  void LocateData() {
    const xmlParserInput* in = ctxt_->input;
    if (!in || !in->buf || in->buf->encoder || !in->cur || !in->base) return;
    size_t at = static_cast<size_t>(in->consumed) + static_cast<size_t>(in->cur - in->base);
    if (at >= document_.size() || document_[at] != '>') return;
    auto span =
        std::lower_bound(spans_.begin(), spans_.end(), at + 1,
                         [](const TextSpan& s, size_t offset) { return s.offset < offset; });
    if (span != spans_.end() && span->offset == at + 1)
      out_.pictures().DataLiesAt(span->offset, span->length);
  }

  // The parser's events, and what they tell between two nodes.
  static Converter& Of(void* ctxt) {
    return *static_cast<Converter*>(static_cast<xmlParserCtxt*>(ctxt)->_private);
  }
  bool Node();
  void FlushText();
  static void OnStart(void* ctxt, const xmlChar* localname, const xmlChar* prefix,
                      const xmlChar* uri, int, const xmlChar**, int attributeCount, int,
                      const xmlChar** attributes);
  static void OnEnd(void* ctxt, const xmlChar*, const xmlChar*, const xmlChar*);
  static void OnCharacters(void* ctxt, const xmlChar* text, int length);
  static void OnOther(void* ctxt, const xmlChar*, const xmlChar*);
  static void OnComment(void* ctxt, const xmlChar*);

  xmlTextReader* r_ = nullptr;            // when the reader reads
  xmlParserCtxt* ctxt_ = nullptr;         // when the parser's events come
  std::string_view document_;             // the document, when it may be written over
  std::vector<TextSpan> spans_;
  const xmlChar** attributes_ = nullptr;  // the element's, from its start event
  int attributeCount_ = 0;
  std::string text_;  // the text node the events are bringing
  bool textPending_ = false;
  bool streamed_ = false;  // the pending text went to a picture's decoder as it came
  int depth_ = 0;          // elements open, the skipped ones included
  int skipping_ = 0;       // depth within a subtree being skipped (0: none)
  bool rootClosed_ = false, afterRoot_ = false, eventsHalted_ = false;
  int haltLine_ = 0;  // the parser's line when the events stopped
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

// Between two nodes, as the reader's loop looks: false once the writer
// halted, and then the parser is stopped.
bool Converter::Node() {
  if (!out_.Halted()) return true;
  if (!eventsHalted_) {
    eventsHalted_ = true;
    haltLine_ = xmlSAX2GetLineNumber(ctxt_);
    xmlStopParser(ctxt_);
  }
  return false;
}

// The characters since the last node are one text node, as the reader's
// tree joins them.
void Converter::FlushText() {
  if (!textPending_) return;
  textPending_ = false;
  if (streamed_) {
    streamed_ = false;
    return;
  }
  if (Node()) Text(text_);
  text_.clear();
}

void Converter::OnStart(void* ctxt, const xmlChar* localname, const xmlChar* prefix,
                        const xmlChar* uri, int, const xmlChar**, int attributeCount, int,
                        const xmlChar** attributes) {
  Converter& c = Of(ctxt);
  if (c.eventsHalted_) return;
  ++c.depth_;
  if (c.skipping_) {
    ++c.skipping_;
    return;
  }
  c.FlushText();
  if (!c.Node()) return;
  // A prefix bound to no namespace stays in the name, as in the reader's tree.
  const xmlChar* name = localname;
  if (prefix && !uri)
    if (const xmlChar* q = xmlDictQLookup(c.ctxt_->dict, prefix, localname)) name = q;
  c.attributes_ = attributes;
  c.attributeCount_ = attributeCount;
  // Every element is told as not empty: its end comes as an event of its own.
  if (c.Enter(name, false)) c.skipping_ = 1;
  c.attributes_ = nullptr;
  c.attributeCount_ = 0;
}

void Converter::OnEnd(void* ctxt, const xmlChar*, const xmlChar*, const xmlChar*) {
  Converter& c = Of(ctxt);
  if (c.eventsHalted_) return;
  if (--c.depth_ == 0) c.rootClosed_ = true;
  if (c.skipping_) {
    --c.skipping_;  // the skipped element's own end is skipped too
    return;
  }
  c.FlushText();
  if (c.Node()) c.Leave();
}

void Converter::OnCharacters(void* ctxt, const xmlChar* text, int length) {
  Converter& c = Of(ctxt);
  if (c.eventsHalted_ || c.skipping_) return;
  if (c.inBinData_ && !c.filtered_ && !c.textPending_) {
    // A picture's base64 goes to its decoder as it comes (it takes any
    // pieces), not gathered first: it is as long as the picture.
    c.textPending_ = c.streamed_ = true;
    if (!c.Node()) return;
  }
  if (c.streamed_) {
    c.out_.pictures().AddData(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length)));
    return;
  }
  c.text_.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  c.textPending_ = true;
}

// Comments and processing instructions: nodes that end a text node. After
// the root the reader may not read them at all (it ends the parse once the
// root is closed), so a document with them there is read by the reader.
void Converter::OnOther(void* ctxt, const xmlChar*, const xmlChar*) {
  Converter& c = Of(ctxt);
  if (c.eventsHalted_ || c.skipping_) return;
  if (c.rootClosed_) {
    c.afterRoot_ = true;
    return;
  }
  c.FlushText();
  c.Node();
}

void Converter::OnComment(void* ctxt, const xmlChar* text) { OnOther(ctxt, text, nullptr); }

Converter::Events Converter::RunEvents(std::string_view bytes) {
  xmlSAXHandler sax;
  xmlSAXVersion(&sax, 2);
  sax.startElementNs = &OnStart;
  sax.endElementNs = &OnEnd;
  sax.characters = &OnCharacters;
  sax.ignorableWhitespace = &OnCharacters;
  sax.cdataBlock = &OnCharacters;
  sax.comment = &OnComment;
  sax.processingInstruction = &OnOther;
  // The first four bytes tell the encoding, as they do for the reader; the
  // rest goes in blocks of 64 KiB. The reader pushes 512 bytes at a time,
  // and each block's end costs the parser (a text it holds is looked
  // through again): 30 % more time for the whole parse. A well-formed
  // document gives the same events in any blocks.
  constexpr size_t kBlock = 64 << 10;
  const char* data = bytes.data();
  const size_t n = bytes.size();
  const size_t first = n >= 4 ? 4 : 0;
  xmlParserCtxt* ctxt = xmlCreatePushParserCtxt(&sax, nullptr, first ? data : nullptr,
                                                static_cast<int>(first), nullptr);
  if (!ctxt) return Events::ReadAgain;
  ctxt_ = ctxt;
  ctxt->_private = this;
  ctxt->linenumbers = 1;
  ctxt->dictNames = 1;
  ctxt->parseMode = XML_PARSE_READER;
  xmlCtxtUseOptions(ctxt, kSafeOptions | XML_PARSE_HUGE);
  // Whatever is wrong, the reader reads the document again and says it.
  ctxt->sax->error = nullptr;
  ctxt->sax->warning = nullptr;
  ctxt->sax->serror = [](void*, xmlErrorPtr) {};
  ctxt->vctxt.error = nullptr;
  ctxt->vctxt.warning = nullptr;

  bool wellFormed = true;
  size_t at = first;
  auto push = [&](size_t length, int terminate) {
    if (!wellFormed || eventsHalted_) return;
    int val = xmlParseChunk(ctxt, data + at, static_cast<int>(length), terminate);
    at += length;
    if (val != 0 || ctxt->wellFormed == 0) wellFormed = false;
  };
  while (wellFormed && !eventsHalted_ && n - at >= kBlock) push(kBlock, 0);
  push(n - at, 0);
  push(0, 0);
  push(0, 1);
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  xmlFreeParserCtxt(ctxt);
  ctxt_ = nullptr;

  if (eventsHalted_ || out_.Halted())
    return out_.HaltedFor() == Refusal::Stopped ? Events::Stopped : Events::ReadAgain;
  if (!wellFormed || afterRoot_ || !rootClosed_) return Events::ReadAgain;
  return Events::Done;
}

// What libxml2 reads through the feed, in the reads the reader makes.
std::string FedBytes(CharacterFeed feed) {
  std::string bytes;
  char buffer[4096];
  for (int len = 4;; len = sizeof buffer) {
    int got = CharacterFeed::Read(&feed, buffer, len);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

Result<Conversion> Convert(std::string_view document, const ConvertLimits& limits, bool byEvents) {
  InitXml();
  if (document.empty())
    return Refused(Refusal::Empty, "the uploaded file is empty (could the plug-in read it?)");
  if (document.size() > 0x7FFFFFFF)
    return Refused(Refusal::TooLarge, "the file is too large to read");
  // The large BINDATA texts, when they may be decoded where they lie.
  const bool writable = byEvents && limits.writable == document.data() && limits.owner;
  std::vector<TextSpan> spans;
  if (auto found = ScanDocument(document, {}, writable ? &spans : nullptr,
                                PictureCollector::kInPlaceBytes)) {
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
  // The parser's events first; the reader reads the document again only
  // when they end otherwise than in a whole, well-formed document.
  if (byEvents) {
    std::string fed = feed ? FedBytes(*feed) : std::string();
    Converter events(limits, feed.has_value());
    events.SetInflateBudget(InflateBudget(document.size()));
    if (!feed && !spans.empty()) events.SetWritable(document, std::move(spans), limits);
    switch (events.RunEvents(feed ? std::string_view(fed) : document)) {
      case Converter::Events::Done:
        return events.Finish();
      case Converter::Events::Stopped:
        return *events.Halted();
      case Converter::Events::ReadAgain:
        break;
    }
  }
  ErrorSink errors;
  Reader r = OpenReader(document, kSafeOptions | XML_PARSE_HUGE, errors, feed ? &*feed : nullptr);
  if (!r) return Refused(Refusal::Unreadable, "the file could not be read");
  Converter converter(limits, feed.has_value());
  converter.SetInflateBudget(InflateBudget(document.size()));
  if (!converter.Run(r.get())) {
    if (auto halted = converter.Halted()) return *halted;
    return ReadFailure(errors, document, feed ? &*feed : nullptr);
  }
  return converter.Finish();
}

}  // namespace

Result<Conversion> ConvertHml(std::string_view document, const ConvertLimits& limits) {
  return Convert(document, limits, true);
}

Result<Conversion> ConvertHmlByReader(std::string_view document, const ConvertLimits& limits) {
  return Convert(document, limits, false);
}

}  // namespace kelvo::server
