#include "AnswerWriter.h"

#include <algorithm>

#include "DocumentNotes.h"
#include "Text.h"
#include "XmlCharacters.h"

namespace kelvo::server {
namespace {

// Warnings on the document's paragraphs and pictures a job keeps, the one
// counting the rest not included; the equations' have the rest of the list.
constexpr size_t kMaxDocumentWarnings = 100;

// The scripts whose translations a conversion keeps: short ones (those a
// document repeats, and those whose translation is mostly its fixed cost),
// a bounded number of them.
constexpr size_t kKeptScriptBytes = 256;
constexpr size_t kKeptTranslations = 4096;

// "U+0008" added to a list of codes once, and the count of them all.
void AddCode(std::string& codes, int& count, char32_t code) {
  std::string name = CodePointName(code);
  if (codes.find(name) == std::string::npos) codes += (codes.empty() ? "" : ", ") + name;
  ++count;
}

}  // namespace

Error Refused(Refusal kind, std::string reason, std::string korean) {
  ErrorKind general = ErrorKind::Refused;
  if (kind == Refusal::Stopped) general = ErrorKind::Stopped;
  if (kind == Refusal::TooLarge || kind == Refusal::AnswerTooLarge) general = ErrorKind::TooLarge;
  return Error(general, kind, std::move(reason), std::move(korean));
}

AnswerWriter::AnswerWriter() {
  frames_.push_back({Frame::Body, 0});
  sink_ = &body_;
}

// Inside a table's cell, at any depth: there a TAB separates cells.
bool AnswerWriter::InCell() const {
  return std::any_of(frames_.begin(), frames_.end(),
                     [](const Frame& f) { return f.kind == Frame::Cell; });
}

// A TAB of the text or after a paragraph's head; in a cell a space, so
// that the row keeps as many TABs as it has cells.
char AnswerWriter::TabOfText() const { return InCell() ? ' ' : '\t'; }

char AnswerWriter::ParagraphKind() const {
  return sink_ == &notes_ ? paragraph_kind::kNote : paragraph_kind::kBody;
}

bool AnswerWriter::TopLevelFrame() const {
  auto k = frames_.back().kind;
  return k == Frame::Body || k == Frame::Note;
}

void AnswerWriter::BeginParagraph(int shape) {
  Frame& f = frames_.back();
  if (f.kind == Frame::Cell && f.paragraphs > 0) sink_->EndLine('\n', 0);
  if (f.kind == Frame::Inline && (f.paragraphs > 0 || sink_->LineHasContent()))
    sink_->EndLine('\n', 0);
  ++f.paragraphs;
  paragraphHadTable_.push_back(false);
  paragraphNumbers_.push_back(++paragraphsBegun_);
  std::string head = heads_.Next(shape);
  if (head.empty()) return;
  AppendDocumentText(sink_->text, head);
  sink_->text += TabOfText();
}

void AnswerWriter::EndParagraph() {
  WarnDropped();
  if (!paragraphNumbers_.empty()) paragraphNumbers_.pop_back();
  bool hadTable = paragraphHadTable_.empty() ? false : paragraphHadTable_.back();
  if (!paragraphHadTable_.empty()) paragraphHadTable_.pop_back();
  if (TopLevelFrame() && (!hadTable || sink_->LineHasContent()))
    sink_->EndLine('\r', ParagraphKind());
}

void AnswerWriter::Text(std::string_view text) {
  if (Halted()) return;  // nothing more is written, whatever the reader goes on with
  if (text.find('\t') == std::string_view::npos || !InCell())
    return AppendDocumentText(sink_->text, text);
  std::string blanks(text);
  std::replace(blanks.begin(), blanks.end(), '\t', ' ');
  AppendDocumentText(sink_->text, blanks);
}

void AnswerWriter::Tab() { sink_->text += TabOfText(); }

void AnswerWriter::LineBreak() { sink_->text += '\n'; }

bool AnswerWriter::Halted() {
  if (halt_.kind != Refusal::None) return true;
  const size_t written = body_.text.size() + notes_.text.size();
  if (limits_.stop && limits_.stop->load(std::memory_order_relaxed))
    halt_ = {Refusal::Stopped, "the conversion was stopped"};
  else if (written > limits_.maxText)
    halt_ = {Refusal::AnswerTooLarge,
             "the text written reached " + std::to_string(written) + " bytes"};
  return halt_.kind != Refusal::None;
}

void AnswerWriter::Equation(const std::string& script,
                            const std::vector<DroppedCharacter>& dropped) {
  if (Halted()) return;
  // Its texts are bounded one by one before the parse, but comments can
  // split a script into many.
  if (script.size() > kMaxScriptBytes) {
    halt_ = {Refusal::Oversized, "an equation's script is longer than " +
                                     std::to_string(kMaxScriptBytes) +
                                     " characters; documents hold nothing near that long"};
    return;
  }
  sink_->text += "$1";
  eqn::Translation t = Translated(script);
  sink_->text += t.tex;
  sink_->text += "$1";
  sink_->equationList.push_back({script, std::move(t.tex)});
  if (!dropped.empty()) {
    std::string codes;
    int count = 0;
    for (const auto& d : dropped) AddCode(codes, count, d.code);
    const size_t at = std::min(dropped[0].at, script.size());
    int character = 1;
    for (size_t i = 0; i < at; ++i)
      character += (static_cast<unsigned char>(script[i]) & 0xC0) != 0x80;
    std::string excerpt = ExcerptAround(script, at, "[" + CodePointName(dropped[0].code) + "]");
    sink_->warnings.Add(
        sink_->Equations(),
        WarningLine(
            DocumentNote::ControlsInScript,
            {codes, count, NoteTexts(DocumentNote::AtScriptCharacter, {character, excerpt})}));
  }
  sink_->warnings.Add(sink_->Equations(), std::move(t.warnings), t.omitted);
}

eqn::Translation AnswerWriter::Translated(const std::string& script) {
  auto kept = translations_.find(script);
  if (kept != translations_.end()) return kept->second;
  eqn::Translation t = eqn::Translate(script);
  t.tex = EquationTex(t.tex);
  if (script.size() <= kKeptScriptBytes && translations_.size() < kKeptTranslations)
    translations_.emplace(script, t);
  return t;
}

void AnswerWriter::Dropped(char32_t code) {
  const size_t depth = paragraphNumbers_.size();
  if (drops_.empty() || drops_.back().depth != depth) {
    Place place =
        places_.empty() ? Place{static_cast<int>(DocumentNote::WhereBody), 0} : places_.back();
    drops_.push_back({depth, place, "", 0, sink_, sink_->text.size()});
  }
  AddCode(drops_.back().codes, drops_.back().count, code);
}

// The warning on the characters the innermost paragraph lost, as it ends.
void AnswerWriter::WarnDropped() {
  if (drops_.empty() || drops_.back().depth != paragraphNumbers_.size()) return;
  const Drops& d = drops_.back();
  const int paragraph = paragraphNumbers_.empty() ? 0 : paragraphNumbers_.back();
  // The paragraph's line around the first: the text since its last line end.
  const std::string& text = d.sink->text;
  size_t lineStart = text.find_last_of("\r", d.at == 0 ? 0 : d.at - 1);
  lineStart = lineStart == std::string::npos || d.at == 0 ? 0 : lineStart + 1;
  size_t lineEnd = std::min(text.find('\r', d.at), text.size());
  std::string_view line(text.data() + lineStart, lineEnd - lineStart);
  std::string mark = "[" + d.codes.substr(0, d.codes.find(',')) + "]";
  std::string excerpt = ExcerptAround(line, d.at - lineStart, mark);
  DocumentWarning(
      WarningLine(DocumentNote::ControlsInParagraph,
                  {paragraph, NoteTexts(static_cast<DocumentNote>(d.place.kind), {d.place.number}),
                   d.codes, d.count, excerpt}));
  drops_.pop_back();
}

void AnswerWriter::DocumentWarning(std::string line) {
  if (documentWarnings_.size() < kMaxDocumentWarnings)
    documentWarnings_.push_back(std::move(line));
  else
    ++moreDocumentWarnings_;
}

void AnswerWriter::Picture(int item) {
  std::string placeholder = pictures_.Place(item);
  placements_.push_back({sink_, sink_->text.size(), placeholder.size()});
  sink_->text += placeholder;
}

void AnswerWriter::BeginTable() {
  ++tables_;
  tableNumbers_.push_back(tables_);
  char rowEnd = TopLevelFrame() ? '\r' : '\n';
  // The paragraph's text before the table is a paragraph of its own.
  if (sink_->LineHasContent()) sink_->EndLine(rowEnd, ParagraphKind());
  if (!paragraphHadTable_.empty()) paragraphHadTable_.back() = true;
  tablesOpen_.push_back({rowEnd, 0});
}

void AnswerWriter::EndTable() {
  if (!tablesOpen_.empty()) tablesOpen_.pop_back();
  if (!tableNumbers_.empty()) tableNumbers_.pop_back();
}

void AnswerWriter::BeginRow() {
  if (!tablesOpen_.empty()) tablesOpen_.back().cells = 0;
}

void AnswerWriter::EndRow() {
  if (!tablesOpen_.empty()) sink_->EndLine(tablesOpen_.back().rowEnd, paragraph_kind::kRow);
}

void AnswerWriter::BeginCell() {
  if (!tablesOpen_.empty() && tablesOpen_.back().cells++ > 0) sink_->text += '\t';
  containers_.push_back(Container::Cell);
  places_.push_back({static_cast<int>(DocumentNote::WhereTable),
                     tableNumbers_.empty() ? tables_ : tableNumbers_.back()});
}

void AnswerWriter::EndCell() {
  if (!containers_.empty()) containers_.pop_back();
  if (!places_.empty()) places_.pop_back();
}

void AnswerWriter::BeginNote(Note kind) {
  bool end = kind == Note::Endnote;
  int n = end ? ++endnotes_ : ++footnotes_;
  std::string marker = std::string(end ? "[미주 " : "[각주 ") + std::to_string(n) + "]";
  sink_->text += marker;
  sinks_.push_back(sink_);
  sink_ = &notes_;
  if (notes_.LineHasContent()) notes_.EndLine('\r', paragraph_kind::kNote);
  notes_.text += marker;
  containers_.push_back(Container::Note);
  places_.push_back(
      {static_cast<int>(end ? DocumentNote::WhereEndnote : DocumentNote::WhereFootnote), n});
}

void AnswerWriter::EndNote() {
  if (!containers_.empty()) containers_.pop_back();
  if (!places_.empty()) places_.pop_back();
  if (sinks_.empty()) return;
  if (notes_.LineHasContent()) notes_.EndLine('\r', paragraph_kind::kNote);
  sink_ = sinks_.back();
  sinks_.pop_back();
}

void AnswerWriter::BeginList() {
  Container around = containers_.empty() ? Container::List : containers_.back();
  Frame::Kind kind = around == Container::Cell   ? Frame::Cell
                     : around == Container::Note ? Frame::Note
                                                 : Frame::Inline;
  frames_.push_back({kind, 0});
  containers_.push_back(Container::List);
}

void AnswerWriter::EndList() {
  if (!containers_.empty()) containers_.pop_back();
  if (frames_.size() > 1) frames_.pop_back();
}

Result<Conversion> AnswerWriter::Finish() {
  // What the last call wrote counts too.
  if (Halted()) return Refused(halt_.kind, halt_.reason);
  PictureList pictures = pictures_.Finish();
  if (!pictures.error.empty()) {
    return Refused(Refusal::BrokenPicture,
                   "a picture of the file cannot be kept: " + pictures.error,
                   std::move(pictures.errorKorean));
  }
  // Paragraphs the reader left open, then the pictures' notes.
  while (!drops_.empty()) {
    paragraphNumbers_.resize(drops_.back().depth, 0);
    WarnDropped();
  }
  for (auto& w : pictures.warnings) DocumentWarning(std::move(w));
  // Placeholders whose picture turned out otherwise than its item said;
  // the last first, so that the places of the earlier ones stay.
  for (size_t i = std::min(placements_.size(), pictures.placeholders.size()); i-- > 0;) {
    const Placement& p = placements_[i];
    const std::string& final = pictures.placeholders[i];
    if (p.sink->text.compare(p.at, p.length, final) != 0)
      p.sink->text.replace(p.at, p.length, final);
  }
  Conversion c;
  // A body whose last paragraph was never ended (a document cut short)
  // still ends it before the notes, which start paragraphs of their own.
  if (!notes_.text.empty() && !body_.text.empty() && body_.text.back() != '\r')
    body_.EndLine('\r', paragraph_kind::kBody);
  c.text = std::move(body_.text);
  c.text += notes_.text;
  c.structure = body_.kinds + notes_.kinds;
  // Text after the last CR is a paragraph too, in the story as in the preview.
  if (!c.text.empty() && c.text.back() != '\r')
    c.structure += notes_.text.empty() ? paragraph_kind::kBody : paragraph_kind::kNote;
  // Notes follow the body in the answer, and so do their equations.
  const int bodyEquations = body_.Equations();
  c.equationList = std::move(body_.equationList);
  for (auto& e : notes_.equationList) c.equationList.push_back(std::move(e));
  c.equations = static_cast<int>(c.equationList.size());
  // The document's own warnings first, then the equations' in their order.
  WarningList warnings;
  for (auto& w : documentWarnings_) warnings.Add(0, std::move(w));
  if (moreDocumentWarnings_ > 0)
    warnings.Add(0, WarningLine(DocumentNote::MoreOnDocument, {moreDocumentWarnings_}));
  warnings.Append(std::move(body_.warnings), 0);
  warnings.Append(std::move(notes_.warnings), bodyEquations);
  c.warnings = std::move(warnings).Finish();
  c.tables = tables_;
  c.notes = footnotes_ + endnotes_;
  c.pictures = std::move(pictures.pictures);
  return c;
}

}  // namespace kelvo::server
