/*
 * Turns an HML document into plain text, with equations as TeX between "$1" marks. ConvertHml
 * reads the document twice with libxml2's streaming reader: CheckProlog goes as far as the root
 * element to refuse wrong documents, then Converter walks all of it with the text limits lifted.
 * The reader delivers only single events, so Converter keeps stacks of open elements, paragraph
 * lists, tables and outer sinks to know where text belongs. Body and note texts grow in separate
 * sinks, which Finish joins once Run has succeeded. Failures come back as a refusal kind with a
 * reason.
 */
#include "HmlConverter.h"

#include <libxml/xmlreader.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Text.h"
#include "eqn/Translate.h"

namespace kelvo::server {
namespace {

// Other is any element the table below does not name. It writes nothing itself, but its children
// are still visited, so text inside an unknown wrapper is kept.
enum class Tag : unsigned char {
  Other, Hwpml, Body, Skip, P, Char, Tab, LineBreak, Blank, Hyphen,
  Equation, Script, Table, Row, Cell, ParaList, Picture, Endnote, Footnote, AutoNum,
};

Tag TagOf(const char* name) {
  // Built once and only read afterwards, so threads can share it; the keys view string literals,
  // which last as long as the program.
  static const std::unordered_map<std::string_view, Tag> tags = {
      {"HWPML", Tag::Hwpml}, {"BODY", Tag::Body},
      // Subtrees without document text: the header block, binary data,
      // shape descriptions ("수식입니다."), page decoration.
      {"HEAD", Tag::Skip}, {"TAIL", Tag::Skip}, {"SHAPECOMMENT", Tag::Skip},
      {"SECDEF", Tag::Skip}, {"MASTERPAGE", Tag::Skip}, {"HEADER", Tag::Skip},
      {"FOOTER", Tag::Skip},
      {"P", Tag::P}, {"CHAR", Tag::Char}, {"TAB", Tag::Tab},
      {"LINEBREAK", Tag::LineBreak}, {"NBSPACE", Tag::Blank}, {"FWSPACE", Tag::Blank},
      {"HYPHEN", Tag::Hyphen}, {"EQUATION", Tag::Equation}, {"SCRIPT", Tag::Script},
      {"TABLE", Tag::Table}, {"ROW", Tag::Row}, {"CELL", Tag::Cell},
      {"PARALIST", Tag::ParaList}, {"PICTURE", Tag::Picture},
      {"ENDNOTE", Tag::Endnote}, {"FOOTNOTE", Tag::Footnote}, {"AUTONUM", Tag::AutoNum},
  };
  auto it = tags.find(name);
  return it == tags.end() ? Tag::Other : it->second;
}

struct ReaderDeleter {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderDeleter>;

// For strings libxml2 allocates for the caller, such as attribute values. What the Const calls
// return belongs to the reader and must not be freed.
struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, XmlFree>;

// The first error libxml2 reports, with its line.
struct ErrorSink {
  std::string message;
  static void Handle(void* arg, xmlErrorPtr error) {
    auto* self = static_cast<ErrorSink*>(arg);
    // Only the first error is kept, since later ones are often just its consequences; warnings are
    // passed over.
    if (!error || !self->message.empty() || error->level < XML_ERR_ERROR) return;
    std::string m = error->message ? error->message : "unknown error";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    self->message = m + " (line " + std::to_string(error->line) + ")";
  }
};

// No network access, nothing printed by libxml2 itself, and CDATA delivered as ordinary text.
// Loading a DTD or substituting entities is not asked for.
constexpr int kSafeOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                             XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

// The handler keeps the address of errors, so the sink must outlive the reader; callers declare it
// first. The cast to int holds because ConvertHml refuses larger documents beforehand.
Reader OpenReader(std::string_view doc, int options, ErrorSink& errors) {
  Reader r(xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                              options));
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
  // Comments and processing instructions ahead of the root are passed over. A document type can
  // only stand before the root element, so meeting the root first shows there is none, and reading
  // stops there.
  while ((ret = xmlTextReaderRead(r.get())) == 1) {
    int type = xmlTextReaderNodeType(r.get());
    if (type == XML_READER_TYPE_DOCUMENT_TYPE)
      return Refused(Refusal::DocumentType,
                     "the file declares a document type; HML files have none, and "
                     "declarations are not accepted");
    if (type == XML_READER_TYPE_ELEMENT) {
      // The local name leaves out a namespace prefix, so a prefixed HWPML root is accepted too.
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
  explicit Converter(xmlTextReader* r) : r_(r) {
    // This frame is never popped, as Close keeps at least one, so frames_.back() is valid
    // throughout.
    frames_.push_back({Frame::Body, 0});
    sink_ = &body_;
  }

  // Runs the reader to the end; false when the document is not well-formed.
  bool Run() {
    int ret = xmlTextReaderRead(r_);
    while (ret == 1) {
      bool skip = false;
      switch (xmlTextReaderNodeType(r_)) {
        case XML_READER_TYPE_ELEMENT: skip = Enter(); break;
        case XML_READER_TYPE_END_ELEMENT: Leave(); break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: Text(); break;
        default: break;
      }
      // Next passes over the subtree and its end tag, so Leave is never called for a skipped
      // element. That is why Enter returns before pushing one on the stack.
      ret = skip ? xmlTextReaderNext(r_) : xmlTextReaderRead(r_);
    }
    // The reader gives 0 at a proper end and -1 on an error.
    return ret == 0;
  }

  Conversion Finish() {
    Conversion c;
    // Moves the text out of the sinks, so this can be called only once.
    c.text = std::move(body_.text);
    c.text += notes_.text;
    c.equations = equations_;
    // Notes follow the body in the answer, and so do their equations.
    c.warnings = std::move(body_.warnings);
    for (auto& w : notes_.warnings) {
      // Each sink numbers its equations from 1. With 5 equations in the body, a warning on the
      // second equation of the notes becomes equation 7.
      w.equation += body_.equations;
      c.warnings.push_back(std::move(w));
    }
    c.tables = tables_;
    c.pictures = pictures_;
    c.notes = footnotes_ + endnotes_;
    return c;
  }

 private:
  struct Sink {
    std::string text;
    // Offset just behind the last EndLine. A line break inside a paragraph is added to text
    // directly and does not move it, so LineHasContent asks about everything since the last
    // EndLine.
    size_t lineStart = 0;
    int equations = 0;
    std::vector<EquationWarning> warnings;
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
    // Paragraphs started so far in this list; separators go in front of all but the first.
    int paragraphs;
  };
  struct TableState {
    // Fixed when the table opens: CR in the body or a note, LF for a table inside a cell or text
    // box, whose rows must not end the outer row.
    char rowEnd;
    int cells;
  };

  Tag Lookup() {
    // The reader interns names in its dictionary, so equal names have equal pointers for its
    // lifetime. The cache can hash the pointer instead of the text, but is valid for this one
    // reader only.
    const xmlChar* name = xmlTextReaderConstLocalName(r_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    Tag t = TagOf(reinterpret_cast<const char*>(name));
    cache_.emplace(name, t);
    return t;
  }

  // Inside a footnote or endnote: its text goes to the notes, the outer sink waits.
  bool InNote() const { return !sinks_.empty(); }

  bool TopLevelFrame() const {
    auto k = frames_.back().kind;
    return k == Frame::Body || k == Frame::Note;
  }

  // Returns true when the element's subtree is to be skipped.
  bool Enter() {
    Tag tag = Lookup();
    bool empty = xmlTextReaderIsEmptyElement(r_) == 1;
    switch (tag) {
      case Tag::Skip: return true;
      case Tag::Picture:
        ++pictures_;
        sink_->text += "[그림 " + std::to_string(pictures_) + "]";
        return true;
      case Tag::AutoNum: {
        // A note's own number is shown by the marker that starts the note.
        XmlString type(xmlTextReaderGetAttribute(r_, BAD_CAST "NumberType"));
        bool noteNumber = type && (xmlStrEqual(type.get(), BAD_CAST "Endnote") ||
                                   xmlStrEqual(type.get(), BAD_CAST "Footnote"));
        if (!(noteNumber && InNote())) {
          XmlString number(xmlTextReaderGetAttribute(r_, BAD_CAST "Number"));
          if (number) AppendDocumentText(sink_->text, reinterpret_cast<const char*>(number.get()));
        }
        return true;
      }
      default: break;
    }
    Open(tag);
    // A self-closing element has no end event, so it is closed here at once; putting it on the
    // stack would make later end tags close the wrong element.
    if (empty) Close(tag);
    else stack_.push_back(tag);
    return false;
  }

  void Leave() {
    if (stack_.empty()) return;
    // Each element entered and neither empty nor skipped was pushed, Other included, so the top
    // always matches the end tag being read.
    Tag tag = stack_.back();
    stack_.pop_back();
    Close(tag);
  }

  void Open(Tag tag) {
    switch (tag) {
      case Tag::P: {
        Frame& f = frames_.back();
        // Paragraphs "a" and "b" in one cell give "a", LF, "b". A text box also breaks when its
        // line already has content, so that it starts on a line of its own. Body and note
        // paragraphs are ended in Close instead.
        if (f.kind == Frame::Cell && f.paragraphs > 0) sink_->EndLine('\n');
        if (f.kind == Frame::Inline && (f.paragraphs > 0 || sink_->LineHasContent()))
          sink_->EndLine('\n');
        ++f.paragraphs;
        // A stack, because paragraphs nest through cells, text boxes and notes, and each needs its
        // own flag.
        paragraphHadTable_.push_back(false);
        break;
      }
      case Tag::Char: ++inChar_; break;
      case Tag::Tab: if (inChar_) sink_->text += '\t'; break;
      case Tag::LineBreak: if (inChar_) sink_->text += '\n'; break;
      case Tag::Blank: if (inChar_) sink_->text += ' '; break;
      case Tag::Hyphen: if (inChar_) sink_->text += '-'; break;
      case Tag::Equation:
        ++inEquation_;
        script_.clear();
        haveScript_ = false;
        break;
      case Tag::Script:
        if (inEquation_) {
          ++inScript_;
          // Kept apart from script_, so an equation with an empty SCRIPT is still written and
          // counted, while one without a SCRIPT leaves nothing.
          haveScript_ = true;
        }
        break;
      case Tag::Table: {
        ++tables_;
        char rowEnd = TopLevelFrame() ? '\r' : '\n';
        // Text ahead of the table in the same paragraph is ended first, so the first row starts a
        // line. The flag set next tells Close that the rows have already ended their own lines.
        if (sink_->LineHasContent()) sink_->EndLine(rowEnd);
        if (!paragraphHadTable_.empty()) paragraphHadTable_.back() = true;
        tablesOpen_.push_back({rowEnd, 0});
        break;
      }
      case Tag::Row: if (!tablesOpen_.empty()) tablesOpen_.back().cells = 0; break;
      case Tag::Cell:
        // The first cell of a row sees 0 and gets no tab, so three cells are parted by two.
        if (!tablesOpen_.empty() && tablesOpen_.back().cells++ > 0) sink_->text += '\t';
        break;
      case Tag::ParaList: {
        // Open runs before Enter pushes the list itself, so the top of the stack is still its
        // parent.
        Tag parent = stack_.empty() ? Tag::Other : stack_.back();
        Frame::Kind kind = parent == Tag::Cell                                ? Frame::Cell
                           : (parent == Tag::Endnote || parent == Tag::Footnote) ? Frame::Note
                                                                                 : Frame::Inline;
        frames_.push_back({kind, 0});
        break;
      }
      case Tag::Endnote:
      case Tag::Footnote: {
        bool end = tag == Tag::Endnote;
        int n = end ? ++endnotes_ : ++footnotes_;
        std::string marker = std::string(end ? "[미주 " : "[각주 ") + std::to_string(n) + "]";
        // The marker goes into the running text and again at the start of the note, so the two can
        // be matched. Endnotes and footnotes count separately but share the one notes sink, in
        // document order.
        sink_->text += marker;
        sinks_.push_back(sink_);
        sink_ = &notes_;
        if (notes_.LineHasContent()) notes_.EndLine('\r');
        notes_.text += marker;
        break;
      }
      default: break;
    }
  }

  void Close(Tag tag) {
    switch (tag) {
      case Tag::P: {
        bool hadTable = paragraphHadTable_.empty() ? false : paragraphHadTable_.back();
        if (!paragraphHadTable_.empty()) paragraphHadTable_.pop_back();
        // An empty paragraph still gives its CR, but one that held just a table does not, as that
        // would add a blank line after the last row. Text following the table in the paragraph is
        // ended as usual.
        if (TopLevelFrame() && (!hadTable || sink_->LineHasContent())) sink_->EndLine('\r');
        break;
      }
      case Tag::Char: --inChar_; break;
      case Tag::Script: if (inScript_) --inScript_; break;
      case Tag::Equation:
        --inEquation_;
        if (haveScript_) {
          sink_->text += "$1";
          auto t = kelvo::eqn::Translate(script_);
          std::string tex = EquationTex(t.tex);
          sink_->text += tex;
          sink_->text += "$1";
          ++equations_;
          ++sink_->equations;
          // The sink's count was raised just before, so it is this equation's number in the sink;
          // Finish shifts those of the notes.
          for (auto& w : t.warnings) sink_->warnings.push_back({sink_->equations, script_, tex, w});
        }
        haveScript_ = false;
        break;
      case Tag::Table: if (!tablesOpen_.empty()) tablesOpen_.pop_back(); break;
      case Tag::Row: if (!tablesOpen_.empty()) sink_->EndLine(tablesOpen_.back().rowEnd); break;
      case Tag::ParaList: if (frames_.size() > 1) frames_.pop_back(); break;
      case Tag::Endnote:
      case Tag::Footnote:
        // Usually the note's last paragraph has ended the line already; this catches text left on
        // an open one.
        if (notes_.LineHasContent()) notes_.EndLine('\r');
        sink_ = sinks_.back();
        sinks_.pop_back();
        break;
      default: break;
    }
  }

  void Text() {
    // Text counts inside a SCRIPT of an equation, or inside a CHAR outside equations. The rest,
    // such as indentation between elements, is dropped.
    if (!inScript_ && !(inChar_ && !inEquation_)) return;
    const char* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(r_));
    if (!value) return;
    if (inScript_) script_ += value;
    else AppendDocumentText(sink_->text, value);
  }

  xmlTextReader* r_;
  std::unordered_map<const xmlChar*, Tag> cache_;
  std::vector<Tag> stack_;
  std::vector<Frame> frames_;
  std::vector<bool> paragraphHadTable_;
  std::vector<TableState> tablesOpen_;
  std::vector<Sink*> sinks_;
  Sink body_, notes_;
  // Points at body_ or notes_ of this same object, so a Converter must not be copied or moved.
  Sink* sink_;
  std::string script_;
  bool haveScript_ = false;
  int inChar_ = 0, inEquation_ = 0, inScript_ = 0;
  int equations_ = 0, tables_ = 0, pictures_ = 0, footnotes_ = 0, endnotes_ = 0;
};

}  // namespace

ConversionResult ConvertHml(std::string_view document) {
  // libxml2 sets up its global tables once, before readers run on many threads.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  if (document.empty())
    return Refused(Refusal::Empty, "the uploaded file is empty (could the plug-in read it?)");
  // The largest int, because libxml2 takes the size as one.
  if (document.size() > 0x7FFFFFFF) return Refused(Refusal::TooLarge, "the file is too large to read");
  ConversionResult result = CheckProlog(document);
  if (result.refusal != Refusal::None) return result;

  // No document type, so no entities beyond the predefined five: the text
  // limits can go (embedded pictures are long base64 texts).
  ErrorSink errors;
  Reader r = OpenReader(document, kSafeOptions | XML_PARSE_HUGE, errors);
  if (!r) return Refused(Refusal::Unreadable, "the file could not be read");
  Converter converter(r.get());
  if (!converter.Run()) return ReadFailure(errors);
  result.conversion = converter.Finish();
  // Set last, so a document that fails halfway returns a refusal and no partial text.
  result.ok = true;
  return result;
}

}  // namespace kelvo::server
