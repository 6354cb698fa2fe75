/*
 * Turns a note and its arguments into matching Korean and English text from one constant table.
 * NoteTexts finds the note's row and fills both of its templates from the same arguments, and
 * WarningLine joins the two results into a line. Since a result is itself a Bilingual, it can be
 * an argument of another note, which is how a detail clause gets inside a longer sentence in the
 * right language. ExcerptAround does not use the table: it cuts a short piece out of a longer
 * text, with a mark at the place meant.
 */
#include "DocumentNotes.h"

#include <iterator>

namespace kelvo::server {
namespace {

// One row of the table. Both templates number the arguments alike but may order them differently
// or leave some out: ControlsInScript has {1} before {2} in Korean and after it in English, and
// PictureNotBase64 uses {3} in English only. Changing what a number means therefore has to be done
// in both texts and at the callers.
struct Entry {
  DocumentNote note;
  const char* korean;
  const char* english;
};

// Hangul and ASCII only, as in the server's other catalogs: the texts are
// shown wherever Korean is, the Korean code page included.
constexpr Entry kCatalog[] = {
    {DocumentNote::ControlsInScript,
     "수식 스크립트에 XML 문서에 쓸 수 없는 제어 문자 {1}이(가) {2}개 있어 지웠습니다({3}). "
     "스크립트를 만든 프로그램에서 글자가 바뀌었을 수 있으니(\\b 가 U+0008 이 되는 식) 원본 "
     "수식을 확인하세요.",
     "{2} control character(s) {1}, which XML does not allow, dropped from the script ({3}); the "
     "program that wrote it may have turned a \\b or the like into one"},
    {DocumentNote::ControlsInParagraph,
     "{1}번째 문단({2})에 XML 문서에 쓸 수 없는 제어 문자 {3}이(가) {4}개 있어 지웠습니다: "
     "\"{5}\". 원본 문서의 그 문단을 확인하세요.",
     "paragraph {1} ({2}): {4} control character(s) {3}, which XML does not allow, dropped: "
     "\"{5}\""},
    {DocumentNote::ControlsInPictureData,
     "바이너리 데이터 {1}의 글자 사이에 XML 문서에 쓸 수 없는 제어 문자 {2}이(가) {3}개 있어 "
     "지웠습니다. 그 데이터를 쓰는 그림을 확인하세요.",
     "binary data {1}: {3} control character(s) {2}, which XML does not allow, dropped from its "
     "text"},
    {DocumentNote::PictureFlaggedCompressed,
     "그림 {1}(바이너리 데이터 {2})은(는) 압축되어 있다고 표시되어 있지만 압축되지 않은 {3} "
     "그림이라 그대로 실었습니다. 그림을 확인하세요.",
     "picture {1} (binary data {2}) is flagged compressed but holds a plain {3} image; kept as it "
     "is"},
    {DocumentNote::PictureFlaggedUncompressed,
     "그림 {1}(바이너리 데이터 {2})은(는) 압축되지 않았다고 표시되어 있지만 압축된 데이터라 풀어서 "
     "실었습니다. 그림을 확인하세요.",
     "picture {1} (binary data {2}) is flagged uncompressed but holds a zlib stream; kept "
     "inflated"},
    {DocumentNote::PictureOtherFormat,
     "그림 {1}(바이너리 데이터 {2})은(는) {3} 형식이라고 되어 있지만 실제로는 {4} 그림이라 {5} "
     "파일로 실었습니다.",
     "picture {1} (binary data {2}) is declared {3} but its bytes are {4}; kept as {5}"},
    {DocumentNote::PictureUnusable,
     "그림 {1}(바이너리 데이터 {2})은(는) {3} 그림을 빼고 [그림 {1}] 자리표시만 남겼습니다. 원본 "
     "문서에서 그림을 확인하세요.",
     "picture {1} (binary data {2}): {3}; left as the placeholder [그림 {1}] without the picture"},
    {DocumentNote::PictureNoImage,
     "그림 {1}은(는) 그림 데이터를 가리키지 않아(바이너리 항목을 가리키는 IMAGE 요소가 없습니다) "
     "[그림 {1}] 자리표시만 남겼습니다. 원본 문서에서 그림을 확인하세요.",
     "picture {1} has no image data: no IMAGE names a binary item for it; left as the "
     "placeholder [그림 {1}]"},
    {DocumentNote::MoreOnDocument,
     "이 문서에는 문단과 그림에 대한 경고가 너무 많아 {1}개는 적지 않았습니다. 원본 문서를 "
     "확인하세요.",
     "{1} more warnings on the document's paragraphs and pictures were not listed"},
    {DocumentNote::WhereBody, "본문", "body"},
    {DocumentNote::WhereTable, "표 {1} 안", "in table {1}"},
    {DocumentNote::WhereFootnote, "각주 {1} 안", "in footnote {1}"},
    {DocumentNote::WhereEndnote, "미주 {1} 안", "in endnote {1}"},
    {DocumentNote::AtScriptCharacter, "처음 것은 스크립트의 {1}번째 글자: \"{2}\"",
     "the first at character {1}: \"{2}\""},
    {DocumentNote::DataNotImage,
     "데이터가 압축 데이터도, 아는 그림 형식(PNG, JPEG, GIF, BMP, WMF, EMF, TIFF)도 아니라",
     "its data is neither a zlib stream nor a known image (PNG, JPEG, GIF, BMP, WMF, EMF, TIFF)"},
    {DocumentNote::DataDoesNotInflate, "압축되어 있다고 표시되어 있지만 압축이 풀리지 않아",
     "it is flagged compressed, but its data does not inflate ({1})"},
    {DocumentNote::DataInflatesTooMuch, "압축을 풀면 서버가 받는 한도({1} MB)보다 커져",
     "its data inflates beyond the limit of {1} MB"},
    {DocumentNote::PictureNotBase64,
     "그림 {1}(바이너리 데이터 {2})의 데이터가 올바른 Base64가 아닙니다",
     "picture {1} (binary data {2}): its data is not valid base64: {3}"},
    {DocumentNote::PictureEmpty, "그림 {1}(바이너리 데이터 {2})의 데이터가 비어 있습니다",
     "picture {1} (binary data {2}): its data is empty"},
    {DocumentNote::PictureNoData, "그림 {1}(바이너리 데이터 {2})의 데이터가 문서에 없습니다",
     "picture {1} (binary data {2}): the file holds no data for it"},
    {DocumentNote::PictureEncoding,
     "그림 {1}(바이너리 데이터 {2})의 데이터가 Base64가 아닌 {3} 방식으로 적혀 있어 읽을 수 "
     "없습니다",
     "picture {1} (binary data {2}): its encoding is {3}, not Base64"},
    {DocumentNote::PictureNoItem,
     "그림 {1}이(가) 가리키는 바이너리 항목 {2}이(가) 문서 머리(HEAD)에 없습니다",
     "picture {1} shows binary item {2}, which the header does not list"},
    {DocumentNote::PictureUnreadable,
     "그림 {1}(바이너리 데이터 {2})의 데이터를 문서에서 읽을 수 없습니다",
     "picture {1} (binary data {2}): {3}"},
    {DocumentNote::XmlAt, "{1}행 {2}열에서 {3}. 그 부근: \"{4}\"",
     "{3} at line {1}, column {2}, near \"{4}\""},
    {DocumentNote::XmlTagMismatch, "여는 태그와 닫는 태그가 맞지 않습니다", "{1}"},
    {DocumentNote::XmlCutShort, "문서가 끝나기 전에 잘려 있습니다(닫히지 않은 요소가 있습니다)",
     "the file ends before its elements are closed: it is cut short ({1})"},
    {DocumentNote::XmlBadCharacter, "XML 문서에 쓸 수 없는 문자가 있습니다", "{1}"},
    {DocumentNote::XmlBadEncoding, "문서의 인코딩으로 읽을 수 없는 바이트가 있습니다", "{1}"},
    {DocumentNote::XmlSyntax, "XML 문법에 맞지 않는 곳이 있습니다", "{1}"},
};

const Entry& EntryOf(DocumentNote note) {
  for (const auto& e : kCatalog)
    if (e.note == note) return e;
  // A note without a row gets the last one, now XmlSyntax, so a row appended after it would become
  // the fallback.
  return kCatalog[std::size(kCatalog) - 1];
}

// One pass, so that an argument holding "{2}" is not filled in again.
std::string Fill(std::string_view text, const std::vector<const std::string*>& args) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A placeholder is exactly three bytes with one digit from 1 to 9; "{0}" or "{12}" is copied
    // as it stands. The bytes of a Hangul character are all above 0x7F, so none of them can be
    // taken for a brace.
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}' && text[i + 1] >= '1' &&
        text[i + 1] <= '9') {
      size_t k = static_cast<size_t>(text[i + 1] - '1');
      // A number past the arguments given writes nothing, and the placeholder is still removed.
      if (k < args.size()) out += *args[k];
      // Together with the loop's own ++i this passes the three bytes: "{1} MB" with "20" gives "20
      // MB".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Bilingual NoteTexts(DocumentNote note, std::initializer_list<NoteArgument> arguments) {
  const Entry& e = EntryOf(note);
  // Pointers into the caller's argument list, which lives until the call is over; they are used up
  // by Fill before the return.
  std::vector<const std::string*> korean, english;
  for (const auto& a : arguments) {
    korean.push_back(&a.korean);
    english.push_back(&a.english);
  }
  // WhereTable with 3 gives "표 3 안" and "in table 3"; handed on as argument {2} of
  // ControlsInParagraph, each half lands in the text of its own language.
  return {Fill(e.korean, korean), Fill(e.english, english)};
}

std::string WarningLine(DocumentNote note, std::initializer_list<NoteArgument> arguments) {
  Bilingual t = NoteTexts(note, arguments);
  return t.korean + " (" + t.english + ")";
}

const std::vector<DocumentNote>& AllDocumentNotes() {
  // Built on the first call, once even with several threads, and kept to the program's end, so the
  // reference returned stays valid. The order is that of the table's rows, not of the enum.
  static const std::vector<DocumentNote> all = [] {
    std::vector<DocumentNote> v;
    for (const auto& e : kCatalog) v.push_back(e.note);
    return v;
  }();
  return all;
}

// Walks outward from `at` by whole characters, up to `around` each way. The outer ends are moved
// to character boundaries but `at` is not, so it has to stand on one already. With "abcdef", at 3,
// mark "|" and around 2, the result is "...bc|de...".
std::string ExcerptAround(std::string_view text, size_t at, std::string_view mark, size_t around) {
  auto isStart = [&](size_t i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character, and the
    // end of the text counts as a boundary.
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  // A place past the end becomes the end, which keeps the substr calls below in range.
  at = std::min(at, text.size());
  size_t from = at;
  // Each turn goes back at least one byte, then on to the start of that character: three bytes for
  // a Hangul syllable, so 15 turns can cover 45 bytes.
  for (size_t n = 0; from > 0 && n < around; ++n) do
      --from;
    while (from > 0 && !isStart(from));
  size_t to = at;
  for (size_t n = 0; to < text.size() && n < around; ++n) do
      ++to;
    while (to < text.size() && !isStart(to));
  // Blanks replace line ends and tabs one for one, so a CR LF pair leaves two; this keeps the
  // excerpt from breaking a one-line message.
  auto plain = [](std::string_view s) {
    std::string out;
    for (char c : s) out += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
    return out;
  };
  return (from > 0 ? "..." : "") + plain(text.substr(from, at - from)) + std::string(mark) +
         plain(text.substr(at, to - at)) + (to < text.size() ? "..." : "");
}

}  // namespace kelvo::server
