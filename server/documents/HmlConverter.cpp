#include "HmlConverter.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "AttributeScan.h"
#include "ParagraphHeads.h"
#include "Pictures.h"
#include "Text.h"
#include "eqn/Translate.h"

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

struct ReaderDeleter {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderDeleter>;

struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, XmlFree>;

// The first error libxml2 reports, with its line.
struct ErrorSink {
  std::string message;
  static void Handle(void* arg, xmlErrorPtr error) {
    auto* self = static_cast<ErrorSink*>(arg);
    if (!error || !self->message.empty() || error->level < XML_ERR_ERROR) return;
    std::string m = error->message ? error->message : "unknown error";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    self->message = m + " (line " + std::to_string(error->line) + ")";
  }
};

constexpr int kSafeOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                             XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

Reader OpenReader(std::string_view doc, int options, ErrorSink& errors) {
  Reader r(xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, options));
  if (r) xmlTextReaderSetStructuredErrorHandler(r.get(), &ErrorSink::Handle, &errors);
  return r;
}

ConversionResult Refused(Refusal kind, std::string reason) {
  ConversionResult result;
  result.refusal = kind;
  result.error = std::move(reason);
  return result;
}

ConversionResult ReadFailure(const ErrorSink& errors) {
  return Refused(Refusal::NotWellFormed,
                 "the file is not well-formed XML: " +
                     (errors.message.empty() ? std::string("unreadable") : errors.message));
}

// Looks at the prolog with the default limits: a document type declaration
// is refused here, before anything is read with the limits lifted.
// Empty refusal when the prolog is fine.
ConversionResult CheckProlog(std::string_view doc) {
  ErrorSink errors;
  Reader r = OpenReader(doc, kSafeOptions, errors);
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
  if (ret < 0) return ReadFailure(errors);
  return Refused(Refusal::NoRootElement, "the file is not an XML document: it has no root element");
}

class Converter {
 public:
  Converter(xmlTextReader* r, const ConvertLimits& limits) : r_(r), limits_(limits) {
    frames_.push_back({Frame::Body, 0});
    sink_ = &body_;
  }

  // Runs the reader to the end; false when the document is not well-formed
  // or the conversion was halted (Halted() says why).
  bool Run() {
    int ret = xmlTextReaderRead(r_);
    while (ret == 1) {
      if (Halt()) return false;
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
    // What the last node wrote counts too.
    return ret == 0 && !Halt();
  }

  PictureList TakePictures() { return pictures_.Finish(); }

  // Why Run stopped early: Refusal::None when it did not.
  Refusal Halted() const { return halted_.kind; }
  const std::string& HaltReason() const { return halted_.reason; }

  Conversion Finish() {
    Conversion c;
    c.text = std::move(body_.text);
    c.text += notes_.text;
    // Notes follow the body in the answer, and so do their equations.
    const int bodyEquations = body_.Equations();
    c.equationList = std::move(body_.equationList);
    for (auto& e : notes_.equationList) c.equationList.push_back(std::move(e));
    c.equations = static_cast<int>(c.equationList.size());
    body_.warnings.Append(std::move(notes_.warnings), bodyEquations);
    c.warnings = std::move(body_.warnings).Finish();
    c.tables = tables_;
    c.notes = footnotes_ + endnotes_;
    return c;
  }

 private:
  struct Sink {
    std::string text;
    size_t lineStart = 0;
    std::vector<ConvertedEquation> equationList;
    WarningList warnings;
    int Equations() const { return static_cast<int>(equationList.size()); }
    bool LineHasContent() const { return text.size() > lineStart; }
    void EndLine(char sep) {
      text += sep;
      lineStart = text.size();
    }
  };
  // A list of paragraphs: the body and notes end each paragraph with CR;
  // cells and other nested lists (text boxes) separate theirs with LF so
  // that they stay inside their row or line.
  struct Frame {
    enum Kind { Body, Note, Cell, Inline } kind;
    int paragraphs;
  };
  struct TableState {
    char rowEnd;
    int cells;
  };
  // A numbering level being read from the header: its PARAHEAD's text
  // arrives after its attributes.
  struct PendingLevel {
    int level = 0;
    NumberFormat format;
    int start = 1;
    std::string text;
  };

  // Between two nodes: told to stop, or the text written is over its bound.
  bool Halt() {
    if (halted_.kind != Refusal::None) return true;
    if (limits_.stop && limits_.stop->load(std::memory_order_relaxed))
      HaltFor(Refusal::Stopped, "the conversion was stopped at line " + Line());
    else if (body_.text.size() + notes_.text.size() > limits_.maxText)
      HaltFor(Refusal::AnswerTooLarge, "the text written reached " +
                                           std::to_string(body_.text.size() + notes_.text.size()) +
                                           " bytes at line " + Line());
    return halted_.kind != Refusal::None;
  }
  void HaltFor(Refusal kind, std::string reason) { halted_ = {kind, std::move(reason)}; }
  std::string Line() { return std::to_string(xmlTextReaderGetParserLineNumber(r_)); }

  Tag Lookup() {
    const xmlChar* name = xmlTextReaderConstLocalName(r_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    Tag t = TagOf(reinterpret_cast<const char*>(name));
    cache_.emplace(name, t);
    return t;
  }

  std::string AttributeText(const char* name) {
    XmlString v(xmlTextReaderGetAttribute(r_, BAD_CAST name));
    return v ? std::string(reinterpret_cast<const char*>(v.get())) : std::string();
  }

  int IntAttribute(const char* name, int fallback) {
    std::string v = AttributeText(name);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() && !v.empty() ? n : fallback;
  }

  // Where characters and their controls (TAB, LINEBREAK, ...) stand: in a
  // CHAR, or right inside a TEXT run as some writers put them.
  bool InRun() const { return inChar_ > 0 || (!stack_.empty() && stack_.back() == Tag::Text); }

  // Inside a footnote or endnote: its text goes to the notes, the outer sink waits.
  bool InNote() const { return !sinks_.empty(); }

  // Inside a table's cell, at any depth: there a TAB separates cells.
  bool InCell() const {
    return std::any_of(frames_.begin(), frames_.end(),
                       [](const Frame& f) { return f.kind == Frame::Cell; });
  }
  // A TAB of the text or after a paragraph's head; in a cell a space, so
  // that the row keeps as many TABs as it has cells.
  char TabOfText() const { return InCell() ? ' ' : '\t'; }

  bool TopLevelFrame() const {
    auto k = frames_.back().kind;
    return k == Frame::Body || k == Frame::Note;
  }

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
    // A picture's own elements: only the image it shows is read.
    if (inPicture_) {
      if (tag == Tag::Image) pictureItem_ = IntAttribute("BinItem", 0);
      return true;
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
        if (outline > 0) heads_.SetOutline(outline);
        return true;
      }
      case Tag::ParaShape:
        heads_.DefineShape(IntAttribute("Id", -1),
                           ParagraphHeads::KindNamed(AttributeText("HeadingType")),
                           IntAttribute("Heading", 0), IntAttribute("Level", 0));
        return true;
      case Tag::Bullet:
        heads_.DefineBullet(IntAttribute("Id", -1), AttributeText("Char"));
        return true;
      case Tag::BinItem: {
        std::string link = AttributeText("APath");
        if (link.empty()) link = AttributeText("RPath");
        pictures_.AddItem(AttributeText("Type"), AttributeText("Format"),
                          IntAttribute("BinData", -1), link);
        return true;
      }
      case Tag::AutoNum:
        ReadAutoNum();
        return true;
      default:
        return false;
    }
  }

  void ReadAutoNum() {
    // A note's own number is shown by the marker that starts the note.
    std::string type = AttributeText("NumberType");
    bool noteNumber = type == "Endnote" || type == "Footnote";
    if (noteNumber && InNote()) return;
    AppendDocumentText(sink_->text, AttributeText("Number"));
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
        OpenParagraph();
        break;
      case Tag::Char:
        ++inChar_;
        break;
      case Tag::Tab:
        if (InRun()) sink_->text += TabOfText();
        break;
      case Tag::LineBreak:
        if (InRun()) sink_->text += '\n';
        break;
      case Tag::Blank:
        if (InRun()) sink_->text += ' ';
        break;
      case Tag::Hyphen:
        if (InRun()) sink_->text += '-';
        break;
      case Tag::Equation:
        ++inEquation_;
        script_.clear();
        haveScript_ = false;
        break;
      case Tag::Script:
        if (inEquation_) {
          ++inScript_;
          haveScript_ = true;
        }
        break;
      case Tag::Table:
        OpenTable();
        break;
      case Tag::Row:
        if (!tablesOpen_.empty()) tablesOpen_.back().cells = 0;
        break;
      case Tag::Cell:
        if (!tablesOpen_.empty() && tablesOpen_.back().cells++ > 0) sink_->text += '\t';
        break;
      case Tag::ParaList:
        OpenParaList();
        break;
      case Tag::Endnote:
      case Tag::Footnote:
        OpenNote(tag == Tag::Endnote);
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
        pictures_.BeginData(IntAttribute("Id", -1), AttributeText("Encoding"),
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
        CloseParagraph();
        break;
      case Tag::Char:
        --inChar_;
        break;
      case Tag::Script:
        if (inScript_) --inScript_;
        break;
      case Tag::Equation:
        --inEquation_;
        if (haveScript_) {
          sink_->text += "$1";
          auto t = kelvo::eqn::Translate(script_);
          std::string tex = EquationTex(t.tex);
          sink_->text += tex;
          sink_->text += "$1";
          sink_->equationList.push_back({script_, tex});
          sink_->warnings.Add(sink_->Equations(), std::move(t.warnings), t.omitted);
        }
        haveScript_ = false;
        break;
      case Tag::Table:
        if (!tablesOpen_.empty()) tablesOpen_.pop_back();
        break;
      case Tag::Row:
        if (!tablesOpen_.empty()) sink_->EndLine(tablesOpen_.back().rowEnd);
        break;
      case Tag::ParaList:
        if (frames_.size() > 1) frames_.pop_back();
        break;
      case Tag::Endnote:
      case Tag::Footnote:
        CloseNote();
        break;
      case Tag::Picture:
        sink_->text += pictures_.Place(pictureItem_);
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
        if (inParaHead_)
          heads_.DefineLevel(numbering_, level_.level, level_.format, level_.start,
                             std::move(level_.text));
        inParaHead_ = false;
        break;
      case Tag::BinData:
        pictures_.EndData();
        inBinData_ = false;
        break;
      default:
        break;
    }
  }

  void OpenParagraph() {
    Frame& f = frames_.back();
    if (f.kind == Frame::Cell && f.paragraphs > 0) sink_->EndLine('\n');
    if (f.kind == Frame::Inline && (f.paragraphs > 0 || sink_->LineHasContent()))
      sink_->EndLine('\n');
    ++f.paragraphs;
    paragraphHadTable_.push_back(false);
    std::string head = heads_.Next(IntAttribute("ParaShape", -1));
    if (head.empty()) return;
    AppendDocumentText(sink_->text, head);
    sink_->text += TabOfText();
  }

  void CloseParagraph() {
    bool hadTable = paragraphHadTable_.empty() ? false : paragraphHadTable_.back();
    if (!paragraphHadTable_.empty()) paragraphHadTable_.pop_back();
    if (TopLevelFrame() && (!hadTable || sink_->LineHasContent())) sink_->EndLine('\r');
  }

  void OpenTable() {
    ++tables_;
    char rowEnd = TopLevelFrame() ? '\r' : '\n';
    if (sink_->LineHasContent()) sink_->EndLine(rowEnd);
    if (!paragraphHadTable_.empty()) paragraphHadTable_.back() = true;
    tablesOpen_.push_back({rowEnd, 0});
  }

  void OpenParaList() {
    Tag parent = stack_.empty() ? Tag::Other : stack_.back();
    Frame::Kind kind = parent == Tag::Cell                                   ? Frame::Cell
                       : (parent == Tag::Endnote || parent == Tag::Footnote) ? Frame::Note
                                                                             : Frame::Inline;
    frames_.push_back({kind, 0});
  }

  void OpenNote(bool end) {
    int n = end ? ++endnotes_ : ++footnotes_;
    std::string marker = std::string(end ? "[미주 " : "[각주 ") + std::to_string(n) + "]";
    sink_->text += marker;
    sinks_.push_back(sink_);
    sink_ = &notes_;
    if (notes_.LineHasContent()) notes_.EndLine('\r');
    notes_.text += marker;
  }

  void CloseNote() {
    if (notes_.LineHasContent()) notes_.EndLine('\r');
    sink_ = sinks_.back();
    sinks_.pop_back();
  }

  // Levels of a numbering; a bullet's PARAHEAD is skipped with its BULLET.
  void OpenParaHead() {
    inParaHead_ = numbering_ >= 0;
    if (!inParaHead_) return;
    int level = IntAttribute("Level", 0);
    // Older files give only the numbering a start (for its first level);
    // newer ones give each level its own and the numbering 0.
    int start = IntAttribute("Start", level == 1 && numberingStart_ > 0 ? numberingStart_ : 1);
    level_ = {level, NumberFormatNamed(AttributeText("NumFormat")), start, {}};
  }

  void Text() {
    const char* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(r_));
    if (!value) return;
    if (inBinData_) return pictures_.AddData(value);
    if (inParaHead_)
      level_.text += value;
    else if (inScript_) {
      // Texts are bounded one by one before the parse; a script is bounded whole.
      script_ += value;
      if (script_.size() > kMaxConstructUnits)
        HaltFor(Refusal::Oversized, "an equation on line " + Line() + " is longer than " +
                                        std::to_string(kMaxConstructUnits) +
                                        " characters; HML documents hold nothing near that long");
    } else if ((inChar_ && !inEquation_) || BareText(value))
      AppendDocumentText(sink_->text, value);
  }

  // Text right inside <TEXT> is document text like <CHAR>'s, except line
  // ends with indentation between elements, which only lay out the file.
  bool BareText(std::string_view value) const {
    if (stack_.empty() || stack_.back() != Tag::Text) return false;
    bool blank = value.find_first_not_of(" \t\r\n") == std::string_view::npos;
    return !blank || value.find_first_of("\r\n") == std::string_view::npos;
  }

  xmlTextReader* r_;
  ConvertLimits limits_;
  struct {
    Refusal kind = Refusal::None;
    std::string reason;
  } halted_;
  std::unordered_map<const xmlChar*, Tag> cache_;
  std::vector<Tag> stack_;
  std::vector<Frame> frames_;
  std::vector<bool> paragraphHadTable_;
  std::vector<TableState> tablesOpen_;
  std::vector<Sink*> sinks_;
  Sink body_, notes_;
  Sink* sink_;
  std::string script_;
  bool haveScript_ = false;
  int inChar_ = 0, inEquation_ = 0, inScript_ = 0;
  int tables_ = 0, footnotes_ = 0, endnotes_ = 0;
  ParagraphHeads heads_;
  PendingLevel level_;
  int numbering_ = -1, numberingStart_ = 0;  // the NUMBERING being read
  bool inDefinitions_ = false, inParaHead_ = false, inBinData_ = false;
  PictureCollector pictures_;
  bool inPicture_ = false;
  int pictureItem_ = 0;
};

}  // namespace

ConversionResult ConvertHml(std::string_view document, const ConvertLimits& limits) {
  // libxml2 sets up its global tables once, before readers run on many threads.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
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
  ConversionResult result = CheckProlog(document);
  if (result.refusal != Refusal::None) return result;

  // No document type, so no entities beyond the predefined five: the text
  // limits can go (embedded pictures are long base64 texts).
  ErrorSink errors;
  Reader r = OpenReader(document, kSafeOptions | XML_PARSE_HUGE, errors);
  if (!r) return Refused(Refusal::Unreadable, "the file could not be read");
  Converter converter(r.get(), limits);
  if (!converter.Run()) {
    if (converter.Halted() != Refusal::None)
      return Refused(converter.Halted(), converter.HaltReason());
    return ReadFailure(errors);
  }
  PictureList pictures = converter.TakePictures();
  if (!pictures.error.empty())
    return Refused(Refusal::BrokenPicture,
                   "a picture of the file cannot be kept: " + pictures.error);
  result.conversion = converter.Finish();
  result.conversion.pictures = std::move(pictures.pictures);
  result.ok = true;
  return result;
}

}  // namespace kelvo::server
